#pragma once
// Error telemetry and feedback. Error-level log records, errors of the web interface and a
// note of each feedback sent become entries of a small in-memory buffer (oldest first, never
// more than 100), uploaded in one batch 10 seconds after the first entry of a batch arrives.
// Feedback is posted at once. Both go to the account platform's address that sign-in uses,
// without any credential; messages are masked for credentials before they are buffered.
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::telemetry {

inline constexpr std::size_t MAX_ENTRIES = 100;
inline constexpr std::size_t MESSAGE_MAX_CHARS = 500;
inline constexpr std::size_t STACK_MAX_CHARS = 300;
inline constexpr std::size_t FEEDBACK_NOTE_MAX_CHARS = 200;
// From the first entry of a batch to its upload.
inline constexpr rt::Duration UPLOAD_DELAY = std::chrono::seconds(10);
// Each request, whole.
inline constexpr rt::Duration REQUEST_LIMIT = std::chrono::seconds(10);
inline constexpr std::string_view TELEMETRY_PATH = "/api/qir/telemetry/";
inline constexpr std::string_view FEEDBACK_PATH = "/api/qir/feedback/";

struct LogEntry {
    std::string level;
    std::string message;
    std::uint64_t timestamp = 0;  // whole seconds since the Unix epoch
    std::string module;
};

// Appends one entry (masked, cut to MESSAGE_MAX_CHARS characters) and schedules an upload;
// callable from any thread, never fails.
void record_log(std::string_view level, std::string_view message, std::string_view module);
// Starts one upload UPLOAD_DELAY from now (a timer on the process clock) unless one is pending.
void schedule_flush();
// The upload: takes every entry out and posts them; when no answer comes they are put back in
// front of what arrived meanwhile, and wait for the next upload.
void flush_logs();
// The logger's output step: error records become entries (level "ERROR").
void install_log_hook();

// A copy of the buffer, oldest first.
std::vector<LogEntry> snapshot();
// Empties the buffer and forgets a pending upload (tests).
void reset();

// The upload's context: process-wide texts, each behind its own lock, set once at start-up;
// an unset one is sent as an empty text.
struct Context {
    std::optional<std::string> app_version;
    std::optional<std::string> platform;
    std::optional<std::string> device_id;
    std::optional<std::string> base_url;  // where uploads and feedback go
};
void set_app_version(std::string version);
void set_platform(std::string platform);
void set_device_id(std::string device_id);
void set_base_url(std::string base_url);
Context context();

// The start-up's context: `version` ("unknown" when empty), "linux", the device id kept as
// "device_id" in the store file "qir-settings.json" (a new random UUID when there is none,
// saved for the next start), and the account platform's address.
void set_context(shell::App& app, const std::string& version);

// "[component] message: stack" (the stack cut) as an "error" entry of module "frontend",
// and logged at error level, which records it a second time through the hook.
void send_frontend_error(std::string_view message, std::string_view stack, std::string_view component);
// Posts the feedback with the signed-in user's e-mail (empty when signed out); on a 2xx answer
// records an "info" note. "Failed to send feedback: {}" otherwise.
Result<void> send_feedback(shell::App& app, const std::string& category, const std::string& message);

}  // namespace qir::telemetry
