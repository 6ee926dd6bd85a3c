#include "intelligence/patterns.hpp"

#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"
#include "workflows/loop_timing.hpp"

#include <atomic>

namespace qir::patterns {
namespace {

using namespace std::chrono_literals;

class Patterns : public test::LoopTiming {};

TEST_F(Patterns, SamplesOnlyWhileScreenAwarenessIsOn) {
    std::atomic<int> passes{0};
    std::atomic<bool> analyse_next{false};
    keep(spawn_pattern_loop(app, [&](shell::App&) {
        ++passes;
        record();
        return analyse_next.exchange(false);
    }));

    // Off: the loop only looks at the setting every minute.
    advance(120s + 3min);
    EXPECT_EQ(passes.load(), 0);

    ASSERT_TRUE(settings::set_string(app, "screen_awareness_enabled", "true"));
    expect_passes_at({120s + 4min, 120s + 5min});
    analyse_next = true;
    expect_passes_at({120s + 6min, 120s + 11min, 120s + 12min});  // 300 s after the pass that analysed

    ASSERT_TRUE(settings::set_string(app, "screen_awareness_enabled", "false"));
    advance(10min);
    EXPECT_EQ(passes.load(), 5);
}

}  // namespace
}  // namespace qir::patterns
