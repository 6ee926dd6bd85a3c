#include "core/utc.hpp"

#include <charconv>
#include <ctime>

namespace qir::utc {

std::string format(std::chrono::system_clock::time_point time, const char* pattern) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buffer[64];
    const std::size_t size = std::strftime(buffer, sizeof buffer, pattern, &parts);
    return std::string(buffer, size);
}

namespace {

// `count` decimal digits at `at`, or nothing.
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

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                        std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t at = 19;
    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        std::size_t start = ++at;
        long long nanos = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (at - start >= 9) return std::nullopt;
            nanos = nanos * 10 + (text[at] - '0');
            ++at;
        }
        if (at == start) return std::nullopt;
        for (std::size_t i = at - start; i < 9; ++i) nanos *= 10;
        fraction = nanoseconds(nanos);
    }
    minutes offset{0};
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        auto off_hour = digits(text, at + 1, 2), off_minute = digits(text, at + 4, 2);
        if (!off_hour || !off_minute || text[at + 3] != ':' || *off_hour > 23 || *off_minute > 59) return std::nullopt;
        offset = hours(*off_hour) + minutes(*off_minute);
        if (text[at] == '-') offset = -offset;
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
    return time_point_cast<system_clock::duration>(local - offset);
}

}  // namespace qir::utc
