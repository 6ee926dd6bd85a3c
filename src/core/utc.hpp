#pragma once
// Times written out in UTC, whatever the process time zone.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qir::utc {

// `time` to the whole second, written with a strftime `pattern` ("%Y-%m-%dT%H:%M:%SZ").
std::string format(std::chrono::system_clock::time_point time, const char* pattern);

// An RFC 3339 time ("2026-03-04T05:06:07", an optional fraction of up to 9 digits, then "Z"
// or a "+hh:mm"/"-hh:mm" offset); nothing for any other text or an impossible date or time.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace qir::utc
