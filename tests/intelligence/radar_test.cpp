#include "intelligence/radar.hpp"

#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"
#include "workflows/loop_timing.hpp"

namespace qir::radar {
namespace {

using namespace std::chrono_literals;

class Radar : public test::LoopTiming {};

TEST_F(Radar, LongWaitOnlyAfterAPassThatExaminedTheSources) {
    const std::vector<bool> script{false, true, true, false};
    std::size_t next = 0;
    keep(spawn_radar_loop(app, [&](shell::App&) {
        record();
        return script.at(std::min(next++, script.size() - 1));
    }));
    expect_passes_at({120s, 420s, 1320s, 2220s, 2520s});
}

TEST_F(Radar, ThePassExaminesNothingWhileTheRadarIsOff) {
    EXPECT_FALSE(check_due_sources(app));
    ASSERT_TRUE(settings::set_string(app, "radar_enabled", "false"));
    EXPECT_FALSE(check_due_sources(app));
}

}  // namespace
}  // namespace qir::radar
