#pragma once
// The in-memory buffer of telemetry log entries (error records, interface errors,
// feedback notes), oldest first, never more than 100, and the context the upload sends
// with them (application version, operating system, device id).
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

struct LogEntry {
    std::string level;
    std::string message;
    std::int64_t timestamp;  // milliseconds since the Unix epoch
    std::string module;
};

// Appends one entry; never fails.
void record_log(std::string_view level, std::string_view message, std::string_view module);
// A copy of the buffer, oldest first.
std::vector<LogEntry> snapshot();

// The upload's context: three process-wide texts, each behind its own lock, set once at
// start-up; absent until then.
struct Context {
    std::optional<std::string> app_version;
    std::optional<std::string> os_name;
    std::optional<std::string> device_id;
};
void set_app_version(std::string version);
void set_os_name(std::string name);
void set_device_id(std::string device_id);
Context context();

// The start-up's context: `version` ("unknown" when empty), "linux", and the device id kept
// as "device_id" in the store file "qir-settings.json" (a new random UUID when there is none,
// saved for the next start).
void set_context(shell::App& app, const std::string& version);

}  // namespace qir::telemetry
