#pragma once
// Times written out in UTC, whatever the process time zone.
#include <chrono>
#include <string>

namespace qir::utc {

// `time` to the whole second, written with a strftime `pattern` ("%Y-%m-%dT%H:%M:%SZ").
std::string format(std::chrono::system_clock::time_point time, const char* pattern);

}  // namespace qir::utc
