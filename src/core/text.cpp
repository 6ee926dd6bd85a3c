#include "core/text.hpp"

#include "core/unicode.hpp"
#include "core/util.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace qir::text {
namespace {

bool is_hidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x00AD: case 0x034F: case 0x061C: case 0x115F: case 0x1160:
        case 0x17B4: case 0x17B5: case 0x3164: case 0xFEFF: case 0xFFA0:
        // White space other than the plain space (line and paragraph separators are in a range below).
        case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            break;
    }
    struct Range {
        char32_t first, last;
    };
    static constexpr Range RANGES[] = {
        {0x180B, 0x180F}, {0x2000, 0x200A}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},
        {0xFE00, 0xFE0F}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const Range& r : RANGES)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// The spaces of other widths (the Unicode space separators but the plain space): hidden to
// is_visible_text, since they pass for a plain space, yet a quoted text shows them as spaces.
bool is_wide_space(char32_t c) {
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

namespace {

template <class Part>
std::string joined(std::span<const Part> parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string join(std::span<const std::string> parts, std::string_view separator) { return joined(parts, separator); }
std::string join(std::span<const std::string_view> parts, std::string_view separator) { return joined(parts, separator); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(text, at, hit - at);
        out.append(to);
    }
    out.append(text, at);
    return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, Plus plus) {
    if (plus == Plus::Allowed && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // from_chars takes neither a sign nor spaces for an unsigned number.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_decimal(std::string_view text) {
    // from_chars takes a "-" but no "+"; a "+" may not stand before another sign.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string> trimmed_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = util::trim_ascii(text.substr(start, end - start));
        if (!line.empty()) lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

bool is_visible_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto c = unicode::next_code_point(text, at);
        if (!c || is_hidden(*c)) return false;
    }
    return true;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t start = at;
        auto cp = unicode::next_code_point(text, at);
        if (!cp) {
            out += "\\u{fffd}";
            continue;
        }
        switch (*cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_hidden(*cp) && !is_wide_space(*cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*cp));
        else out.append(text.substr(start, at - start));
    }
    return out + "\"";
}

std::string duration_text(std::chrono::nanoseconds duration) {
    auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
    struct Unit {
        std::uint64_t size;
        std::string_view suffix;
        int digits;  // fraction digits that the unit can show
    };
    static constexpr Unit UNITS[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}};
    for (const Unit& unit : UNITS) {
        if (nanos < unit.size) continue;
        std::uint64_t whole = nanos / unit.size;
        std::uint64_t rest = nanos % unit.size;
        if (rest == 0) return fmt::format("{}{}", whole, unit.suffix);
        std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
        while (fraction.back() == '0') fraction.pop_back();
        return fmt::format("{}.{}{}", whole, fraction, unit.suffix);
    }
    return fmt::format("{}ns", nanos);
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t KIB = 1024;
    constexpr std::size_t MIB = 1024 * KIB;
    if (bytes >= MIB && bytes % MIB == 0) return fmt::format("{} MiB", bytes / MIB);
    if (bytes >= KIB && bytes % KIB == 0) return fmt::format("{} KiB", bytes / KIB);
    return fmt::format("{} bytes", bytes);
}

}  // namespace qir::text
