// Relationship health on a real SQLCipher file and the manual clock: the scores of fixture
// interactions, the suggestions the hosted API's stand-in gives, the alert and the chat
// mentions; the loop's timing.
#include "intelligence/relationships.hpp"

#include "intelligence/intelligence_world.hpp"
#include "shell/ipc.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace qir::relationships {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class Relationships : public test::LoopTiming {};

TEST_F(Relationships, FirstAfterTenMinutesThenEveryTwelveHours) {
    keep(spawn_relationship_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({600s, 600s + 12h, 600s + 24h});
}

TEST(RelationshipScoring, ScoresDecayWithAgeAndTrendsCompareTheWindows) {
    const auto now = test::saturday_noon();  // 2026-03-14 12:00:00 UTC
    std::vector<Interaction> three_recent{{"substantive", "2026-03-13 12:00:00"}, {"other", "2026-03-01T12:00:00+00:00"}, {"administrative", "2026-02-20 12:00:00"}};
    std::vector<Interaction> plus_six = three_recent;
    for (int day = 1; day <= 6; ++day) plus_six.push_back({"administrative", fmt::format("2026-01-{:02} 12:00:00", 10 + day)});
    std::vector<Interaction> many(8, Interaction{"substantive", "2026-03-14 11:00:00"});
    struct Case {
        const char* name;
        std::vector<Interaction> rows;
        double health;
        std::int64_t in_30, in_90;
        const char* trend;
        std::optional<std::string> last_substantive;
    };
    const Case cases[] = {
        {"substantive just now", {{"substantive", "2026-03-14 12:00:00"}}, 1.0, 1, 1, "improving", "2026-03-14 12:00:00"},
        {"administrative ten days back", {{"administrative", "2026-03-04T12:00:00+00:00"}}, 0.3 * std::exp(-0.5), 1, 1, "improving", std::nullopt},
        {"substantive forty days back", {{"substantive", "2026-02-02 12:00:00"}}, std::exp(-2.0), 0, 1, "declining", "2026-02-02 12:00:00"},
        {"three within thirty days", three_recent, 1.0 * std::exp(-0.05) + 0.5 * std::exp(-0.65) + 0.3 * std::exp(-1.1), 3, 3, "improving",
         "2026-03-13 12:00:00"},
        {"three plus six older", plus_six, 1.0, 3, 9, "stable", "2026-03-13 12:00:00"},
        {"many recent ones stop at one", many, 1.0, 8, 8, "improving", "2026-03-14 11:00:00"},
        // 12:00 UTC the day before: an offset counts, "t" separates as well as "T".
        {"a lower-case t and an offset", {{"substantive", "2026-03-13t14:00:00+02:00"}}, std::exp(-0.05), 1, 1, "improving",
         "2026-03-13t14:00:00+02:00"},
        {"an unreadable time", {{"substantive", "yesterday"}}, std::exp(-0.05 * 365), 0, 0, "stable", "yesterday"},
        {"a fraction of a day counts", {{"substantive", "2026-03-14 01:30:00"}}, std::exp(-0.05 * 10 / 24.0), 1, 1, "improving", "2026-03-14 01:30:00"},
        {"a time in the future counts as now", {{"substantive", "2026-03-20 12:00:00"}}, 1.0, 1, 1, "improving", "2026-03-20 12:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto score = score_contact(c.rows, now);
        // the three-and-six case is capped: its sum passes 1
        EXPECT_NEAR(score.health_score, std::min(c.health, 1.0), 1e-9);
        EXPECT_EQ(score.interaction_count_30d, c.in_30);
        EXPECT_EQ(score.interaction_count_90d, c.in_90);
        EXPECT_EQ(score.trend, c.trend);
        EXPECT_EQ(score.last_substantive, c.last_substantive);
        EXPECT_EQ(score.last_interaction, c.rows.front().timestamp);
    }
}

class RelationshipWorld : public test::IntelligenceWorld {
protected:
    void interaction(const std::string& id, const std::string& name, const std::string& quality, const std::string& at) {
        sql(fmt::format("INSERT INTO contact_interactions (contact_id, contact_name, client_id, interaction_type, quality, summary, source, "
                        "timestamp) VALUES ('{}', '{}', 'client-1', 'email', '{}', 'fixture', 'manual', '{}')",
                        id, name, quality, at));
    }
    void three_contacts() {
        interaction("c-alice", "Alice", "substantive", "2026-03-14 12:00:00");
        interaction("c-bob", "Bob", "administrative", "2026-03-04 12:00:00");
        interaction("c-carol", "Carol", "substantive", "2026-02-02 12:00:00");
    }
    std::vector<std::string> names(const Result<std::vector<RelationshipScore>>& scores) {
        EXPECT_TRUE(scores) << scores.error();
        std::vector<std::string> out;
        if (scores)
            for (const auto& s : *scores) out.push_back(s.contact_name);
        return out;
    }
};

TEST_F(RelationshipWorld, ACheckScoresAsksForSuggestionsAndAlerts) {
    three_contacts();
    answer(R"([{"contact_name":"Carol","suggestion":"Call Carol about the spring launch"},
               {"contact_name":"bob","suggestion":"Case differs"},
               {"contact_name":"Bob","suggestion":""},
               {"contact_name":"Alice","suggestion":"Alice is not decaying"},
               {"contact_name":"Nobody","suggestion":"No such contact"}])");
    auto decaying = compute_scores(app);
    EXPECT_EQ(names(decaying), (std::vector<std::string>{"Carol", "Bob"}));
    ASSERT_EQ(model.request_count(), 1u);
    EXPECT_EQ(model.requests()[0].json()["system"], ADVISOR_PROMPT);
    EXPECT_EQ(user_message(0), "These contacts have declining relationship health and need re-engagement:\n"
                               "- Carol (score: 0.14, last contact: 2026-02-02 12:00:00, 30d interactions: 0)\n"
                               "- Bob (score: 0.18, last contact: 2026-03-04 12:00:00, 30d interactions: 1)");
    // Only an exact name with a suggestion is stored.
    EXPECT_EQ(scalar("SELECT group_concat(contact_id || '=' || ifnull(suggested_action, '-'), ' ') FROM (SELECT * FROM relationship_scores ORDER BY contact_id)"),
              "c-alice=- c-bob=- c-carol=Call Carol about the spring launch");
    EXPECT_EQ(scalar("SELECT trend || ' ' || interaction_count_30d || ' ' || interaction_count_90d FROM relationship_scores WHERE contact_id = 'c-carol'"),
              "declining 0 1");
    auto alerts = events.named("relationship-alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].payload["count"], 2);
    EXPECT_EQ(alerts[0].payload["contacts"][0]["suggested_action"], "Call Carol about the spring launch");
    EXPECT_THAT(alerts[0].text, ::testing::StartsWith(R"({"count":2,"contacts":[{"contact_id":"c-carol","contact_name":"Carol","client_id":"client-1",)"));

    // The thresholds, strictly below.
    EXPECT_TRUE(names(decaying_contacts(app, 0)).empty());
    EXPECT_EQ(names(decaying_contacts(app, 1.01)), (std::vector<std::string>{"Carol", "Bob", "Alice"}));
    shell::Payload threshold = json{{"threshold", 0.15}};
    EXPECT_EQ(get_decaying_contacts(app, shell::Args("get_decaying_contacts", threshold))->size(), 1u);
    shell::Payload null_threshold = json{{"threshold", nullptr}};
    EXPECT_EQ(get_decaying_contacts(app, shell::Args("get_decaying_contacts", null_threshold))->size(), 2u);
}

TEST_F(RelationshipWorld, AFailedModelCallStillScoresAndAlerts) {
    three_contacts();
    model.push({.status = 500, .content_type = "application/json", .chunks = {R"({"error":{"type":"api_error","message":"down"}})"}});
    EXPECT_EQ(names(compute_scores(app)), (std::vector<std::string>{"Carol", "Bob"}));
    EXPECT_EQ(events.named("relationship-alert").size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM relationship_scores WHERE suggested_action IS NOT NULL"), "0");
}

TEST_F(RelationshipWorld, NoDecayingContactsMeansNoModelCallAndNoAlert) {
    interaction("c-alice", "Alice", "substantive", "2026-03-14 12:00:00");
    shell::Payload none = json::object();
    auto checked = run_relationship_check(app, shell::Args("run_relationship_check", none));
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(checked->dump(), "[]");
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_TRUE(events.named("relationship-alert").empty());
}

TEST_F(RelationshipWorld, ChatMentionsOfScoredContactsAreLogged) {
    three_contacts();
    interaction("c-x", "X", "substantive", "2026-03-14 12:00:00");
    vault = test::install_memory_vault();  // no key: no suggestions
    ASSERT_TRUE(compute_scores(app));
    record_chat_mentions(app, "I wrote to CAROL! x");  // 19 bytes
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM contact_interactions WHERE source = 'auto'"), "0");
    record_chat_mentions(app, "I wrote to CAROL and to Bobby about the next launch.");
    EXPECT_EQ(scalar("SELECT group_concat(contact_id || ' ' || interaction_type || ' ' || quality || ' ' || sentiment || ' ' || summary, '; ') "
                     "FROM (SELECT * FROM contact_interactions WHERE source = 'auto' ORDER BY contact_id)"),
              "c-bob chat_mention administrative neutral Mentioned in conversation; c-carol chat_mention administrative neutral Mentioned in conversation");

    shell::Payload logged = json{{"contactId", "c-dana"}, {"contactName", "Dana"}, {"clientId", "client-2"}, {"interactionType", "call"},
                                 {"quality", "substantive"}, {"summary", "Kick-off call"}};
    ASSERT_TRUE(log_contact_interaction(app, shell::Args("log_contact_interaction", logged)));
    shell::Payload history = json{{"contactId", "c-dana"}};
    auto rows = get_contact_history(app, shell::Args("get_contact_history", history));
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    auto row = (*rows)[0];
    row.erase("timestamp");
    row.erase("id");
    EXPECT_EQ(row.dump(), R"({"contact_id":"c-dana","contact_name":"Dana","client_id":"client-2","interaction_type":"call","quality":"substantive","sentiment":"neutral","summary":"Kick-off call","source":"manual"})");
}

}  // namespace
}  // namespace qir::relationships
