#include "account/sync.hpp"

#include "shell/app.hpp"
#include "workflows/loop_timing.hpp"

namespace qir::sync {
namespace {

using namespace std::chrono_literals;

class Sync : public test::LoopTiming {};

TEST_F(Sync, IntervalIsReadAfterEachPassSoAModeChangeWaitsForTheCurrentWait) {
    auto state = app.state().manage(std::make_shared<SyncModeState>());
    EXPECT_EQ(state->interval_secs.load(), 900);
    keep(spawn_background_sync(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s});
    advance(100s);
    state->interval_secs = ACTIVE_INTERVAL_SECS;  // "active" mode while the 900 s wait runs
    expect_passes_at({905s, 1025s, 1145s});
    state->interval_secs = NORMAL_INTERVAL_SECS;
    expect_passes_at({1265s, 2165s});
}

TEST_F(Sync, WithoutTheStateTheNormalIntervalApplies) {
    keep(spawn_background_sync(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s, 905s, 1805s});
}

}  // namespace
}  // namespace qir::sync
