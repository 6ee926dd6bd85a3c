#pragma once
// The background sync of the account's business data.
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace qir::shell {
class App;
}

namespace qir::sync {

inline constexpr std::int64_t NORMAL_INTERVAL_SECS = 900;
inline constexpr std::int64_t ACTIVE_INTERVAL_SECS = 120;
inline constexpr std::chrono::seconds SYNC_FIRST_DELAY{5};

// The wait between two background syncs; registered with 900 whatever mode the last run used.
struct SyncModeState {
    std::atomic<std::int64_t> interval_secs{NORMAL_INTERVAL_SECS};
};

// Absent before the start-up step registered it.
std::shared_ptr<SyncModeState> sync_mode_state(shell::App& app);

// One full sync of the account's data from the account service.
Result<void> full_sync(shell::App& app);

using Pass = std::function<void(shell::App& app)>;

// One pass: a full sync from the account service when the vault holds an access token.
void run_background_pass(shell::App& app);

// A first pass after 5 s; after each pass the interval of SyncModeState is read afresh
// (900 s when the state is missing), so a mode change takes effect after the current wait.
rt::Timer spawn_background_sync(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_background_sync(shell::App& app, Pass pass);

}  // namespace qir::sync
