#pragma once
// Times written out in UTC, whatever the process time zone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qir::utc {

// `time` to the whole second, written with a strftime `pattern` ("%Y-%m-%dT%H:%M:%SZ").
std::string format(std::chrono::system_clock::time_point time, const char* pattern);

// RFC 3339 as stored times are written: "+00:00", and the fraction only when it is not zero,
// in 3, 6 or 9 digits as needed ("2025-03-01T09:15:02.250+00:00"). The present time in this
// form is rt::now_text, which reads the process clock.
std::string rfc3339(std::chrono::system_clock::time_point time);

// An RFC 3339 date-time with its offset ("Z" or "+hh:mm"), as nanoseconds since the epoch.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);
// SQLite's datetime('now') text, "YYYY-MM-DD HH:MM:SS" in UTC.
std::optional<std::chrono::sys_seconds> parse_sqlite_datetime(std::string_view text);
// The same form written, the year always four digits so that texts of years before 1000
// still sort as times; none outside the years 1 to 9999.
std::optional<std::string> sqlite_datetime(std::chrono::sys_seconds time);

}  // namespace qir::utc
