#include "intelligence/monitoring.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::monitoring {
namespace {

using namespace std::chrono_literals;

class Monitoring : public test::LoopTiming {};

TEST_F(Monitoring, WaitsTheConfiguredHoursAfterACycleAndAMinuteOtherwise) {
    const std::vector<std::optional<std::uint64_t>> script{std::nullopt, 2, 0, std::nullopt, 1};
    std::size_t next = 0;
    keep(spawn_monitor_loop(app, [&](shell::App&) {
        record();
        return script.at(std::min(next++, script.size() - 1));
    }));
    // Off at 30 s: back after 60; a 2-hour cycle; an interval of 0 cannot spin, it waits the
    // idle minute; off again; then hourly.
    expect_passes_at({30s, 90s, 90s + 2h, 150s + 2h, 210s + 2h, 210s + 3h});
}

}  // namespace
}  // namespace qir::monitoring
