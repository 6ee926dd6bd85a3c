#include "intelligence/relationships.hpp"

#include "workflows/loop_timing.hpp"

namespace qir::relationships {
namespace {

using namespace std::chrono_literals;

class Relationships : public test::LoopTiming {};

TEST_F(Relationships, FirstAfterTenMinutesThenEveryTwelveHours) {
    keep(spawn_relationship_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({600s, 600s + 12h, 600s + 24h});
}

}  // namespace
}  // namespace qir::relationships
