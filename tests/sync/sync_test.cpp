#include "sync/sync.hpp"

#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "workflows/loop_timing.hpp"

namespace qir::sync {
namespace {

using namespace std::chrono_literals;

class Sync : public test::LoopTiming {};

TEST_F(Sync, IntervalIsReadAfterEachPassSoAModeChangeWaitsForTheCurrentWait) {
    auto state = app.state().manage(std::make_shared<SyncModeState>());
    EXPECT_EQ(state->interval_secs.load(), 900);
    test::LogCapture log;
    keep(spawn_background_sync(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s});
    advance(100s);
    set_sync_mode(app, "active");  // while the 900 s wait runs
    EXPECT_EQ(state->interval_secs.load(), 120);
    expect_passes_at({905s, 1025s, 1145s});
    set_sync_mode(app, "normal");
    expect_passes_at({1265s, 2165s});
    // One line after each pass, with the pause that follows it.
    const std::string lines = log.text();
    std::vector<std::string> pauses;
    for (auto at = lines.find("Next sync in "); at != std::string::npos; at = lines.find("Next sync in ", at + 1))
        pauses.push_back(lines.substr(at, lines.find('\n', at) - at));
    EXPECT_EQ(pauses, (std::vector<std::string>{"Next sync in 900 seconds", "Next sync in 120 seconds", "Next sync in 120 seconds",
                                                "Next sync in 120 seconds", "Next sync in 900 seconds", "Next sync in 900 seconds"}));
    EXPECT_LT(lines.find("Sync mode set to active (2 min interval)"), lines.find("Next sync in 120 seconds"));
}

TEST_F(Sync, OnlyTheExactWordActiveSelectsTheShortPause) {
    auto state = app.state().manage(std::make_shared<SyncModeState>());
    const std::pair<const char*, std::int64_t> cases[] = {{"active", 120}, {"Active", 900}, {"active", 120}, {"ACTIVE", 900},
                                                          {"active", 120}, {"fast", 900},   {"active", 120}, {"", 900}};
    for (const auto& [mode, pause] : cases) {
        set_sync_mode(app, mode);
        EXPECT_EQ(state->interval_secs.load(), pause) << "\"" << mode << "\"";
    }
}

TEST_F(Sync, WithoutTheStateTheNormalIntervalApplies) {
    keep(spawn_background_sync(app, [this](shell::App&) { record(); }));
    expect_passes_at({5s, 905s, 1805s});
}

}  // namespace
}  // namespace qir::sync
