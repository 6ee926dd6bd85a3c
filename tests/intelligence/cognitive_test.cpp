#include "intelligence/cognitive.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::cognitive {
namespace {

using namespace std::chrono_literals;

class Cognitive : public test::LoopTiming {};

TEST_F(Cognitive, TicksOnAFixedFiveSecondGrid) {
    // A tick that takes 2 s does not push the grid back (a fixed delay would give 10, 17, 24).
    keep(spawn_cognitive_loop(app, [this](shell::App&) {
        record();
        m_clock->advance(2s);
    }));
    expect_passes_at({10s, 15s, 20s, 25s});
}

TEST_F(Cognitive, ATickThatOverrunsSkipsTheMissedGridPoints) {
    keep(spawn_cognitive_loop(app, [this](shell::App&) {
        record();
        m_clock->advance(7s);
    }));
    expect_passes_at({10s, 20s, 30s});
}

}  // namespace
}  // namespace qir::cognitive
