#pragma once
// The user's local time: which zone the computer is set to, and what a UTC instant is on the
// local calendar and clock there. The zone database is the system's zoneinfo files; callers
// pass a zone (the local one unless a test names another), so every local rule can be tried
// in any zone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace qir::local_time {

using Zone = const date::time_zone*;

// The zone the database knows by `name`; nullptr for a name it does not know.
Zone zone_named(std::string_view name);
// $TZ (without POSIX's leading ":") when the database knows it, else the system's zone, else
// UTC; nullptr only when the database has none of them.
Zone local_zone();

// An instant as the local calendar and clock show it.
struct LocalTime {
    std::chrono::year_month_day date;
    int weekday = 0;                // 0 = Sunday ... 6 = Saturday
    int hour = 0;                   // 0 ... 23
    std::int64_t seconds_of_day = 0;
};
// In UTC when `zone` is nullptr.
LocalTime to_local(Zone zone, std::chrono::sys_seconds instant);

// The instant at which the local clock shows `hour`:00 on `date`: the earlier of two when the
// clock passes that time twice, none when it skips it (a daylight-saving gap). UTC when `zone`
// is nullptr.
std::optional<std::chrono::sys_seconds> instant_of(Zone zone, std::chrono::year_month_day date, int hour);

}  // namespace qir::local_time
