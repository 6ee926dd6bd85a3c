// The monthly budget: the cap, the month's spend, the check before every hosted call and the
// addition after it, the two budget commands, and its reading from the settings at start-up.
#include "engines/hosted/cost.hpp"

#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace qir::cost {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

TEST(Cost, TheCapIsReplacedOrClearedAndTheSpentAmountIsLeftAlone) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    EXPECT_EQ(budget_state(app), nullptr);
    auto state = app.state().manage(std::make_shared<BudgetState>());
    EXPECT_EQ(budget_state(app), state);
    EXPECT_FALSE(state->cap());
    EXPECT_EQ(state->spent(), 0.0);

    state->month_spend.lock()->spent_usd = 4.25;
    set_cap(*state, 20.0);
    EXPECT_EQ(state->cap(), 20.0);
    set_cap(*state, std::nullopt);
    EXPECT_FALSE(state->cap());
    EXPECT_EQ(state->spent(), 4.25);
}

// 2026-03-15T12:00:00Z: mid-month, so the month is "2026-03" in every time zone.
rt::WallTime mid_march() { return rt::WallTime{} + std::chrono::seconds(1773576000); }

constexpr const char* TEST_MONTH = "2026-03";

class CostSettings : public ::testing::Test {
protected:
    void SetUp() override { rt::set_clock(std::make_shared<rt::ManualClock>(mid_march())); }
    void TearDown() override { rt::set_clock(nullptr); }
};

TEST_F(CostSettings, TheBudgetIsReadFromTheSettingsAndRollsOverInANewMonth) {
    struct Case {
        nlohmann::json settings;
        std::optional<double> cap;
        double spent;
        std::string stored_spent, stored_month;
    } cases[] = {
        {{{"monthly_budget_cap_usd", "0"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", "-5"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", "abc"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", " 12.5 "}}, 12.5, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", "+3"}}, 3.0, 0, "0", TEST_MONTH},
        // No month recorded, or an older one: the month starts from nothing.
        {{{"budget_spent_usd", "7"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"budget_spent_usd", "7"}, {"budget_spent_month", "2026-02"}}, std::nullopt, 0, "0", TEST_MONTH},
        // Within the month the stored amount stays, as stored.
        {{{"budget_spent_usd", " 4.25 "}, {"budget_spent_month", TEST_MONTH}}, std::nullopt, 4.25, " 4.25 ", TEST_MONTH},
        {{{"budget_spent_usd", "x"}, {"budget_spent_month", TEST_MONTH}}, std::nullopt, 0, "x", TEST_MONTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        test::TempDir dir;
        test::write_file(dir.path() / "settings.json", c.settings.dump());
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        auto budget = load_budget(app);
        ASSERT_TRUE(budget);
        EXPECT_EQ(budget->cap(), c.cap);
        EXPECT_DOUBLE_EQ(budget->spent(), c.spent);
        EXPECT_EQ(settings::get_string(app, "budget_spent_usd"), c.stored_spent);
        EXPECT_EQ(settings::get_string(app, "budget_spent_month"), c.stored_month);
        EXPECT_EQ(budget->month_spend.lock()->month, TEST_MONTH);
    }
}

class Budget : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        state = app.state().manage(std::make_shared<BudgetState>());
        state->month_spend.lock()->month = "2026-03";
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(events_lock);
            events.push_back({e.name, json::parse(e.payload_json)});
        });
    }
    void TearDown() override { rt::set_clock(nullptr); }

    // The budget's own events; settings writes announce themselves too.
    std::vector<std::pair<std::string, json>> take_events() {
        std::lock_guard guard(events_lock);
        std::vector<std::pair<std::string, json>> out;
        for (auto& e : std::exchange(events, {}))
            if (e.first == "cost-updated" || e.first == "budget-exceeded") out.push_back(std::move(e));
        return out;
    }
    Result<json> command(Result<json> (*body)(shell::App&, const shell::Args&), json args) {
        shell::Payload payload = std::move(args);
        return body(app, shell::Args("cmd", payload));
    }
    json status_reply() {
        shell::Payload payload = json::object();
        return json::parse(get_budget_status(app, shell::Args("get_budget_status", payload)).value().dump());
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(mid_march());
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<BudgetState> state;
    std::mutex events_lock;
    std::vector<std::pair<std::string, json>> events;
};

TEST_F(Budget, CallsAreRefusedOnceTheSpendReachesTheCapAndEachAdditionIsAnnounced) {
    set_cap(*state, 1.0);
    ASSERT_TRUE(check_budget(app));
    add_cost(app, 0.4, "claude-sonnet-5-5");
    ASSERT_TRUE(check_budget(app));
    add_cost(app, 0.6, "claude-sonnet-5-5");
    EXPECT_EQ(settings::get_string(app, "budget_spent_usd"), "1");

    auto refused = check_budget(app);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Monthly AI budget reached: $1 of $1 spent this month. Raise or clear the cap in Settings to continue.");

    auto seen = take_events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "cost-updated");
    EXPECT_EQ(seen[0].second, (json{{"spent_usd", 0.4}, {"cap_usd", 1.0}, {"remaining_usd", 0.6}, {"cost_usd", 0.4}, {"model", "claude-sonnet-5-5"}}));
    EXPECT_EQ(seen[1].second["remaining_usd"], 0.0);
    EXPECT_EQ(seen[2], (std::pair<std::string, json>{"budget-exceeded", json{{"spent_usd", 1.0}, {"cap_usd", 1.0}}}));

    // Without a cap nothing is refused and the payload says so.
    set_cap(*state, std::nullopt);
    EXPECT_TRUE(check_budget(app));
    add_cost(app, 0.25, "gpt-4o");
    auto uncapped = take_events();
    ASSERT_EQ(uncapped.size(), 1u);
    EXPECT_TRUE(uncapped[0].second["cap_usd"].is_null());
    EXPECT_TRUE(uncapped[0].second["remaining_usd"].is_null());
}

TEST_F(Budget, TheMonthIsComparedAtEveryCheckAndEveryAddition) {
    set_cap(*state, 5.0);
    add_cost(app, 5.0, "opus");
    ASSERT_FALSE(check_budget(app));

    // The session runs on into April: the March spend no longer counts.
    clock->advance(std::chrono::hours(24 * 20));
    EXPECT_TRUE(check_budget(app));
    EXPECT_EQ(state->spent(), 0.0);
    EXPECT_EQ(settings::get_string(app, "budget_spent_month"), "2026-04");
    EXPECT_EQ(settings::get_string(app, "budget_spent_usd"), "0");

    // An addition that is the first event of a new month also starts from nothing.
    clock->advance(std::chrono::hours(24 * 30));
    add_cost(app, 0.5, "haiku");
    EXPECT_EQ(state->spent(), 0.5);
    EXPECT_EQ(settings::get_string(app, "budget_spent_month"), "2026-05");
    EXPECT_EQ(settings::get_string(app, "budget_spent_usd"), "0.5");
    EXPECT_EQ(status_reply()["spent_usd"], 0.5);
}

TEST_F(Budget, TheCapCommandStoresOrClearsAndTheStatusFollows) {
    add_cost(app, 2.5, "sonnet");
    EXPECT_EQ(status_reply(), (json{{"spent_usd", 2.5}, {"cap_usd", nullptr}, {"remaining_usd", nullptr}}));

    ASSERT_EQ(command(set_budget_cap, {{"capUsd", 12.5}}).value(), nullptr);
    EXPECT_EQ(settings::get_string(app, "monthly_budget_cap_usd"), "12.5");
    EXPECT_EQ(status_reply(), (json{{"spent_usd", 2.5}, {"cap_usd", 12.5}, {"remaining_usd", 10.0}}));

    const json clearing[] = {{{"capUsd", 0}}, {{"capUsd", -3}}, {{"capUsd", nullptr}}, json::object()};
    for (const json& args : clearing) {
        ASSERT_TRUE(command(set_budget_cap, {{"capUsd", 7}}));
        ASSERT_TRUE(command(set_budget_cap, args)) << args;
        EXPECT_FALSE(state->cap()) << args;
        EXPECT_EQ(settings::get_string(app, "monthly_budget_cap_usd"), "") << args;
    }

    auto wrong = command(set_budget_cap, {{"capUsd", "ten"}});
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(), HasSubstr("capUsd"));
}

TEST(CostAmounts, StoredAmountsReadAsDecimalsOnly) {
    EXPECT_EQ(parse_amount(" 12.5 "), 12.5);
    EXPECT_EQ(parse_amount("+3"), 3.0);
    EXPECT_EQ(parse_amount("1e1"), 10.0);
    for (const char* text : {"", "abc", "+-1", "1,5", "5 USD"}) EXPECT_FALSE(parse_amount(text)) << text;
}

}  // namespace
}  // namespace qir::cost
