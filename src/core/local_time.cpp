#include "core/local_time.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace qir::local_time {

Zone zone_named(std::string_view name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

Zone local_zone() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view name(tz);
        if (name.starts_with(':')) name.remove_prefix(1);
        if (Zone zone = zone_named(name)) return zone;
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return zone_named("Etc/UTC");
    }
}

LocalTime to_local(Zone zone, std::chrono::sys_seconds instant) {
    const std::chrono::seconds since_epoch = zone ? zone->to_local(instant).time_since_epoch() : instant.time_since_epoch();
    const auto day = std::chrono::floor<std::chrono::days>(since_epoch);
    const std::chrono::sys_days civil{day};
    LocalTime local;
    local.date = std::chrono::year_month_day(civil);
    local.weekday = static_cast<int>(std::chrono::weekday(civil).c_encoding());
    local.seconds_of_day = (since_epoch - day).count();
    local.hour = static_cast<int>(local.seconds_of_day / 3600);
    return local;
}

std::optional<std::chrono::sys_seconds> instant_of(Zone zone, std::chrono::year_month_day date, int hour) {
    const std::chrono::seconds wall = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour);
    if (!zone) return std::chrono::sys_seconds(wall);
    const date::local_info info = zone->get_info(date::local_seconds(wall));
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // Unique, or the earlier of two instants: the offset in force before the change.
    return std::chrono::sys_seconds(wall - info.first.offset);
}

}  // namespace qir::local_time
