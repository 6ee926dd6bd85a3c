#pragma once
// Screen awareness: while the user has it on, a vision model looks at the screen at a fixed
// interval, says what the user is doing and whether they seem stuck, and the ten most recent
// analyses are kept. A stuck user with a specific suggestion is told through the interface
// and a desktop notification. Privacy-sensitive applications and unchanged screens are never
// sent to a model.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class Args;
}

namespace qir::screen_awareness {

struct ScreenContext {
    std::string timestamp;  // RFC 3339, UTC
    std::string app_name;
    std::string window_title;
    std::string activity;
    bool stuck = false;
    std::optional<std::string> suggestion;  // null and "" differ: an empty suggestion still goes out
};
// {timestamp, app_name, window_title, activity, stuck, suggestion}, in that order.
nlohmann::ordered_json to_json(const ScreenContext& context);

inline constexpr std::uint64_t DEFAULT_INTERVAL_SECS = 15;
inline constexpr std::uint64_t MIN_INTERVAL_SECS = 5;
inline constexpr std::uint64_t MAX_INTERVAL_SECS = 60;
inline constexpr std::size_t MAX_CONTEXTS = 10;

// One per process. Each part is read or written on its own and never held across a capture or
// a model call; the fingerprint is compared and replaced within one hold.
struct ScreenAwarenessState {
    std::atomic<bool> enabled{false};
    std::atomic<std::uint64_t> interval_secs{DEFAULT_INTERVAL_SECS};  // always within 5 ... 60
    Locked<std::uint64_t> last_hash{0};  // the last screenshot that went on to analysis
    Locked<std::deque<ScreenContext>> contexts;  // oldest first, at most 10
};

// Absent before the start-up step registered it.
std::shared_ptr<ScreenAwarenessState> screen_awareness_state(shell::App& app);

// The start-up reading of the settings into the registered state: "screen_awareness_enabled"
// exactly "true" turns it on; "screen_awareness_interval" (decimal digits, an optional "+") is
// clamped to 5 ... 60; anything else leaves the defaults.
void apply_settings(shell::App& app);

// Copies of the kept analyses, oldest first; empty while someone holds them (never waits).
std::vector<ScreenContext> recent_contexts(shell::App& app);

// Password managers, authenticators and banks, by a plain substring of the root-locale lower
// case of the application's name.
bool is_privacy_sensitive_app(std::string_view app_name);

// What a model's answer says.
struct Reading {
    std::string activity = "unknown";
    bool stuck = false;                     // only the JSON value true
    std::optional<std::string> suggestion;  // none when absent, not text, or generic advice
};
// The span from the first "{" to the last "}" (else "{}") read as JSON.
Reading read_answer(std::string_view answer);

// SipHash-1-3 under a zero key over every 1000th byte of the image (from the first).
std::uint64_t fingerprint(std::string_view png);

inline constexpr std::string_view SYSTEM_TEXT =
    "You are QIR's screen awareness module, watching the screen of a native DESKTOP application user (not a web page). Analyze "
    "the screenshot and respond with ONLY a JSON object: {\"activity\": \"brief description of what user is doing\", \"stuck\": "
    "true/false, \"suggestion\": \"helpful suggestion or null\"}. Set stuck=true ONLY if an error message is visible or the user "
    "has clearly been on the same problem for multiple cycles. A suggestion must name something SPECIFIC from the screen (the "
    "exact error, button, or setting). Generic advice — refresh, restart, clear cache, check internet — is worse than silence: "
    "use null. When unsure, use null. Keep suggestion under 100 chars.";
inline constexpr std::string_view NO_KEY = "No cloud API key for screen analysis";
inline constexpr std::string_view NOTIFICATION_TITLE = "QIR noticed something";

// One cycle: the frontmost window, the screenshot, the fingerprint, the model, the context
// kept and, for a stuck user with a suggestion, the event and the notification.
Result<void> analysis_cycle(shell::App& app);

inline constexpr std::chrono::seconds DISABLED_RECHECK{5};

// The loop: the first pass at once. While screen awareness is off it looks again every 5 s;
// while on it asks whether the screen may be read (when not, it switches off and tells the
// interface), runs a cycle and then waits the interval it read before the cycle.
rt::Timer spawn_awareness_loop(shell::App& app);
// The same timing around another cycle and permission probe.
rt::Timer spawn_awareness_loop(shell::App& app, shell::Pass<> cycle, std::function<bool()> permission_granted);

// Front-end commands.
// {context_count, enabled, interval_secs}
Result<nlohmann::ordered_json> screen_awareness_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> screen_awareness_get_context(shell::App& app, const shell::Args& args);
// {seconds}: clamped to 5 ... 60 and kept in the setting "screen_awareness_interval".
Result<nlohmann::json> screen_awareness_set_interval(shell::App& app, const shell::Args& args);
// {enabled}: kept in the setting "screen_awareness_enabled".
Result<nlohmann::json> screen_awareness_toggle(shell::App& app, const shell::Args& args);

}  // namespace qir::screen_awareness
