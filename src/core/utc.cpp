#include "core/utc.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace qir::utc {
namespace {

// Two digits at `at` as a number; none when they are not both digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text.size() < 20) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) return std::nullopt;
    std::size_t at = 19;
    nanoseconds fraction{0};
    if (text[at] == '.') {
        ++at;
        std::size_t first = at;
        std::int64_t scale = 100000000, value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (scale > 0) {
                value += (text[at] - '0') * scale;
                scale /= 10;
            }
            ++at;
        }
        if (at == first) return std::nullopt;
        fraction = nanoseconds(value);
    }
    if (at >= text.size()) return std::nullopt;
    minutes offset{0};
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        auto off_hour = digits(text, at + 1, 2), off_minute = digits(text, at + 4, 2);
        if (!off_hour || !off_minute || at + 3 >= text.size() || text[at + 3] != ':' || *off_hour > 23 || *off_minute > 59)
            return std::nullopt;
        offset = hours(*off_hour) + minutes(*off_minute);
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction - offset;
}

std::string format(std::chrono::system_clock::time_point time, const char* pattern) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buffer[64];
    const std::size_t size = std::strftime(buffer, sizeof buffer, pattern, &parts);
    return std::string(buffer, size);
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
    std::string text = format(time, "%Y-%m-%dT%H:%M:%S");
    if (nanos % 1000000 == 0 && nanos != 0) text += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0 && nanos != 0) text += fmt::format(".{:06}", nanos / 1000);
    else if (nanos != 0) text += fmt::format(".{:09}", nanos);
    return text + "+00:00";
}

std::optional<std::chrono::sys_seconds> parse_sqlite_datetime(std::string_view text) {
    using namespace std::chrono;
    if (text.size() != 19 || text[10] != ' ') return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
}

std::optional<std::string> sqlite_datetime(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    if (time < sys_days(year(1) / January / 1) || time >= sys_days(year(10000) / January / 1)) return std::nullopt;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return std::string(buffer);
}

}  // namespace qir::utc
