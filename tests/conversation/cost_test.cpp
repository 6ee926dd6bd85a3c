// The monthly budget state.
#include "conversation/cost.hpp"

#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qir::cost
