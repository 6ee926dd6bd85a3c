#include "account/site_stats.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::site_stats {
namespace {

using namespace std::chrono_literals;

class SiteStats : public test::LoopTiming {};

TEST_F(SiteStats, RefreshLoopRunsEveryMinute) {
    keep(spawn_refresh_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({60s, 120s, 180s});
}

}  // namespace
}  // namespace qir::site_stats
