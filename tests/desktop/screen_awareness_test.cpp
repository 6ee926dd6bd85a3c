#include "desktop/screen_awareness.hpp"

#include "shell/private_temp.hpp"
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

// Captures live in the private per-user folder; the clean-up looks only there, removes them as
// files and never follows a link.
TEST(ScreenAwarenessCaptures, LastRunsCapturesAreRemovedAsFilesWithoutFollowingLinks) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const fs::path runtime = dir.path() / "run";
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    test::EnvOverride runtime_env("XDG_RUNTIME_DIR", runtime.string());
    const fs::path data = dir.path() / "data";
    auto private_dir = shell::private_temp_dir(data);
    ASSERT_TRUE(private_dir) << private_dir.error();
    ASSERT_EQ(*private_dir, runtime / "qir-desktop");
    const fs::path outside = dir.path() / "outside";
    test::write_file(outside / "target.png", "x");

    const fs::path& p = *private_dir;
    test::write_file(p / "qir_screen_1.png", "s");
    fs::create_symlink(outside / "target.png", p / "qir_screen_link.png");
    fs::create_directories(p / "qir_screen_folder");
    test::write_file(p / "qir_permission_test.png", "t");
    test::write_file(p / "qir_screen", "short");
    test::write_file(p / "unrelated.txt", "u");

    remove_capture_files(data);

    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir_screen_1.png")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir_screen_link.png")));
    EXPECT_FALSE(fs::exists(p / "qir_permission_test.png"));
    EXPECT_TRUE(fs::is_directory(p / "qir_screen_folder")) << "removed as files only";
    EXPECT_TRUE(fs::exists(p / "qir_screen")) << "too short to be a capture's name";
    EXPECT_TRUE(fs::exists(p / "unrelated.txt"));
    EXPECT_TRUE(fs::exists(outside / "target.png")) << "links are removed, never followed";
}

}  // namespace
}  // namespace qir::screen_awareness
