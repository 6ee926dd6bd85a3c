#include "desktop/rewind.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::rewind {
namespace {

using namespace std::chrono_literals;

class Rewind : public test::LoopTiming {};

TEST_F(Rewind, SnapshotLoopEveryFifteenSeconds) {
    keep(spawn_rewind_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({15s, 30s, 45s});
}

}  // namespace
}  // namespace qir::rewind
