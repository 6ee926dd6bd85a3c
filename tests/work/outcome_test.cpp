// Outcome cards read back from a real SQLCipher file: the limit's bounds, the order by id and
// a card the approval flow updated.
#include "work/outcome.hpp"

#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "support/db_keys.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qir::outcome {
namespace {

class OutcomeCards : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('c'));
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
    }
    // Cards with ids 1..count whose created_at runs backwards, so id order and time order differ.
    void add_cards(int count) {
        auto conn = database->lock();
        test::run_sql(conn, "BEGIN");
        for (int id = 1; id <= count; ++id)
            test::run_sql(conn, fmt::format("INSERT INTO outcome_cards (id, created_at, updated_at, tool_name, status) "
                                            "VALUES ({0}, '2026-01-01T00:00:{1:02}Z', 'u', 'tool{0}', 'awaiting_approval')",
                                            id, (1000 - id) % 60));
        test::run_sql(conn, "COMMIT");
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<db::DbState> database;
};

TEST_F(OutcomeCards, TheLimitIsKeptBetweenOneAndFiveHundred) {
    EXPECT_EQ(outcome_cards_recent(app, std::nullopt).dump(), "[]") << "a new database has no cards";
    add_cards(600);
    const std::pair<std::optional<std::int64_t>, std::size_t> cases[] = {
        {std::nullopt, 100}, {0, 1}, {-5, 1}, {1000, 500}, {3, 3}};
    for (auto [limit, count] : cases) {
        auto cards = outcome_cards_recent(app, limit);
        ASSERT_EQ(cards.size(), count) << limit.value_or(-999);
        EXPECT_EQ(cards[0]["id"], 600) << "newest id first, whatever created_at says";
        if (count > 1) {
            EXPECT_EQ(cards[1]["id"], 599);
        }
    }
}

TEST_F(OutcomeCards, ACardTheApprovalFlowUpdatedReadsBackWithEveryField) {
    add_cards(1);
    auto open = outcome_cards_recent(app, std::nullopt);
    ASSERT_EQ(open.size(), 1u);
    for (const char* field : {"authority", "execution", "verification", "verification_claim"}) EXPECT_EQ(open[0][field], "") << field;

    cloud_llm::outcome_cards_write(app, 1, cloud_llm::CardStatus::Blocked, "User declined at the approval prompt", "Not executed.",
                                   cloud_llm::Evidence{"checked", cloud_llm::ClaimKind::Observed});
    auto cards = outcome_cards_recent(app, std::nullopt);
    ASSERT_EQ(cards.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : cards[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "updated_at", "conversation_id", "trigger", "tool_name", "evidence",
                                              "proposed_change", "risk", "cost_estimate", "authority", "execution", "verification",
                                              "verification_claim", "recovery", "status"}));
    EXPECT_EQ(cards[0]["authority"], "User declined at the approval prompt");
    EXPECT_EQ(cards[0]["tool_name"], "tool1");
    EXPECT_NE(cards[0]["status"], "awaiting_approval");
}

TEST(OutcomeClaimTypes, TheFourTypesInTheirOrder) {
    auto types = outcome_claim_types();
    ASSERT_EQ(types.size(), 4u);
    EXPECT_EQ(types[0].dump(), R"({"definition":"Read directly from a record. Not a model's opinion.","id":"observed","label":"Observed"})");
    EXPECT_EQ(types[3]["id"], "verified");
}

}  // namespace
}  // namespace qir::outcome
