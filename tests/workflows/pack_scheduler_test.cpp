#include "workflows/pack_scheduler.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::pack_scheduler {
namespace {

using namespace std::chrono_literals;

class PackScheduler : public test::LoopTiming {};

TEST_F(PackScheduler, WaitsSixtySecondsBeforeEveryPass) {
    keep(spawn_scheduler(app, [this](shell::App&) { record(); }));
    expect_passes_at({60s, 120s, 180s});
}

}  // namespace
}  // namespace qir::pack_scheduler
