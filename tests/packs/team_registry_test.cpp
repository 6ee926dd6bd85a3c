// The team-pack sync loop's timing.
#include "packs/team_registry.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::team_registry {
namespace {

using namespace std::chrono_literals;

class TeamRegistry : public test::LoopTiming {};

TEST_F(TeamRegistry, TheSyncRunsAfterNinetySecondsThenEveryHalfHour) {
    keep(spawn_sync_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({90s, 1890s, 3690s});
}

TEST_F(TeamRegistry, UntilItExistsTheSyncSaysSo) {
    auto result = sync_team_packs(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The team-pack sync is not available yet.");
}

}  // namespace
}  // namespace qir::team_registry
