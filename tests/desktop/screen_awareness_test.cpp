#include "desktop/screen_awareness.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::screen_awareness {
namespace {

using namespace std::chrono_literals;

class ScreenAwareness : public test::LoopTiming {};

TEST_F(ScreenAwareness, WaitsTheStateIntervalClampedAfterEachCycle) {
    auto state = app.state().manage(std::make_shared<ScreenAwarenessState>());
    keep(spawn_awareness_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s, 20s});  // the registered interval, 15 s
    {
        std::lock_guard guard(state->lock);
        state->interval_secs = 3;  // below the floor
    }
    expect_passes_at({35s, 40s});  // the wait that was running ends first, then 5 s
    {
        std::lock_guard guard(state->lock);
        state->interval_secs = 600;  // above the ceiling
    }
    expect_passes_at({45s, 105s, 165s});
}

TEST_F(ScreenAwareness, WithoutTheStateTheDefaultIntervalApplies) {
    keep(spawn_awareness_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s, 20s, 35s});
}

}  // namespace
}  // namespace qir::screen_awareness
