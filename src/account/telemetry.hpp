#pragma once
// The in-memory buffer of telemetry log entries (error records, interface errors,
// feedback notes), oldest first, never more than 100.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qir::telemetry
