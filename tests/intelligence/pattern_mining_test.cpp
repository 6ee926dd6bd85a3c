#include "intelligence/pattern_mining.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::pattern_mining {
namespace {

using namespace std::chrono_literals;

class PatternMining : public test::LoopTiming {};

TEST_F(PatternMining, FirstAfterFiveMinutesThenDaily) {
    keep(spawn_mining_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({300s, 300s + 24h, 300s + 48h});
}

}  // namespace
}  // namespace qir::pattern_mining
