#include "desktop/screen_awareness.hpp"

#include "support/env_override.hpp"
#include "support/temp_dir.hpp"
#include "workflows/loop_timing.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace qir::screen_awareness {
namespace {

using namespace std::chrono_literals;

class ScreenAwareness : public test::LoopTiming {};

TEST_F(ScreenAwareness, WaitsTheStateIntervalClampedAfterEachCycle) {
    auto state = app.state().manage(std::make_shared<ScreenAwarenessState>());
    keep(spawn_awareness_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s, 20s});  // the registered interval, 15 s
    state->lock()->interval_secs = 3;  // below the floor
    expect_passes_at({35s, 40s});  // the wait that was running ends first, then 5 s
    state->lock()->interval_secs = 600;  // above the ceiling
    expect_passes_at({45s, 105s, 165s});
}

TEST_F(ScreenAwareness, WithoutTheStateTheDefaultIntervalApplies) {
    keep(spawn_awareness_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s, 20s, 35s});
}

TEST(ScreenAwarenessSettings, TheStoredSettingsAreAppliedToTheRegisteredState) {
    struct Case {
        nlohmann::json settings;
        bool enabled;
        std::uint64_t interval;
    } cases[] = {
        {{{"screen_awareness_interval", "3"}}, false, 5},
        {{{"screen_awareness_interval", "600"}}, false, 60},
        {{{"screen_awareness_interval", "+20"}}, false, 20},
        {{{"screen_awareness_interval", "-20"}}, false, 15},
        {{{"screen_awareness_interval", "+"}}, false, 15},
        {{{"screen_awareness_interval", "20s"}}, false, 15},
        {{{"screen_awareness_interval", "99999999999999999999999"}}, false, 15},
        {{{"screen_awareness_enabled", "true"}}, true, 15},
        {{{"screen_awareness_enabled", "TRUE"}, {"screen_awareness_interval", "30"}}, false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        test::TempDir dir;
        test::write_file(dir.path() / "settings.json", c.settings.dump());
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        apply_settings(app);  // nothing registered yet: nothing happens
        auto state = app.state().manage(std::make_shared<ScreenAwarenessState>());
        apply_settings(app);
        auto held = state->lock();
        EXPECT_EQ(held->enabled, c.enabled);
        EXPECT_EQ(held->interval_secs, c.interval);
    }
}

}  // namespace
}  // namespace qir::screen_awareness
