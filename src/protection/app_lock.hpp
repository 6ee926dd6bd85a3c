#pragma once
// The app lock: while the application is locked, approvals of tool calls and owner
// consents are refused until the owner unlocks it with a device-owner token. It locks on
// request or after `auto_lock_minutes` without activity; every change is logged, audited
// and announced to the interface with "app-lock-changed".
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::app_lock {

inline constexpr std::string_view LOG = "qir_desktop_lib::app_lock";
inline constexpr const char* EVENT = "app-lock-changed";
inline constexpr const char* MINUTES_KEY = "auto_lock_minutes";
// The scope of the owner token that app_unlock spends.
inline constexpr std::string_view UNLOCK_SCOPE = "app_unlock";
inline constexpr const char* TOKEN_REFUSED = "That authorization wasn't valid. Try again.";
inline constexpr const char* LOCKED_LOG = "[lock] QIR locked";
inline constexpr const char* UNLOCKED_LOG = "[lock] QIR unlocked";
// The idle check runs this long after start, then this long after each check.
inline constexpr rt::Duration CHECK_PERIOD = std::chrono::seconds(15);

// True while the application is locked; false at start. Set only by lock_now, cleared only
// by an accepted app_unlock. Other subsystems read it directly.
extern std::atomic<bool> LOCKED;
// Seconds since the Unix epoch of the last reported activity; 0 when none was reported.
extern std::atomic<std::uint64_t> LAST_ACTIVITY;

// The setting as an unsigned decimal number with an optional leading "+"; anything else,
// or a value beyond 64 bits, reads as 0 (auto-lock off).
std::uint64_t auto_lock_minutes(shell::App& app);

// Starts the idle check loop; the start-up step calls it once. The handle stops it (tests).
rt::Timer spawn_auto_lock(shell::App& app);
// Locks; a second call while locked does nothing.
void lock_now(shell::App& app);

// The interface's commands, all inline.
// No arguments: records activity unless locked; null.
Result<nlohmann::json> app_touch_activity(shell::App& app, const shell::Args& args);
// No arguments: {locked, timeout_minutes, seconds_remaining}.
Result<nlohmann::ordered_json> app_lock_status(shell::App& app, const shell::Args& args);
// No arguments: locks; null.
Result<nlohmann::json> app_lock_now(shell::App& app, const shell::Args& args);
// `authToken`: an owner token of scope "app_unlock"; null once unlocked.
Result<nlohmann::json> app_unlock(shell::App& app, const shell::Args& args);

}  // namespace qir::app_lock
