// The monthly budget state and its reading from the settings at start-up.
#include "conversation/cost.hpp"

#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::cost {
namespace {

TEST(Cost, TheCapIsReplacedOrClearedAndTheSpentAmountIsLeftAlone) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    EXPECT_EQ(budget_state(app), nullptr);
    auto state = app.state().manage(std::make_shared<BudgetState>());
    EXPECT_EQ(budget_state(app), state);
    EXPECT_FALSE(state->cap());
    EXPECT_EQ(state->spent(), 0.0);

    state->spent_usd = 4.25;
    set_cap(*state, 20.0);
    EXPECT_EQ(state->cap(), 20.0);
    set_cap(*state, std::nullopt);
    EXPECT_FALSE(state->cap());
    EXPECT_EQ(state->spent(), 4.25);
}

// 2026-03-15T12:00:00Z: the middle of a month, so the month key is "2026-03" in any time zone.
constexpr const char* TEST_MONTH = "2026-03";

class CostSettings : public ::testing::Test {
protected:
    void SetUp() override { rt::set_clock(std::make_shared<rt::ManualClock>(rt::WallTime{} + std::chrono::seconds(1773576000))); }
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
    }
}

}  // namespace
}  // namespace qir::cost
