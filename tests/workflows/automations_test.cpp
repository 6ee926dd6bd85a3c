#include "workflows/automations.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::automations {
namespace {

using namespace std::chrono_literals;

class Automations : public test::LoopTiming {};

TEST_F(Automations, SchedulerFirstPassAfterTenSecondsThenEveryMinute) {
    keep(spawn_scheduler(app, [this](shell::App&) { record(); }));
    expect_passes_at({10s, 70s, 130s, 190s});
}

TEST_F(Automations, SchedulerPeriodCountsFromTheEndOfALongPass) {
    // A pass that runs long automations (here 25 s) pushes the next one back by as much.
    keep(spawn_scheduler(app, [this](shell::App&) {
        record();
        m_clock->advance(25s);
    }));
    expect_passes_at({10s, 95s, 180s});
}

}  // namespace
}  // namespace qir::automations
