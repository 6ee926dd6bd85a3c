#include "core/yaml_subset.hpp"

#include "core/pattern.hpp"
#include "core/unicode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <unordered_set>

namespace qir::yaml_subset {

using Kind = YamlValue::Kind;
// ---- The YAML subset reader: line by line, block structure from indentation; only flow
// collections and multi-line scalars join several lines into one text before parsing it. ----

namespace {

constexpr __int128 I128_MAX = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);

// Thrown inside the reader only, caught at parse_yaml: every fault ends the whole parse.
struct ParseFault {
    bool duplicate_key = false;
};
[[noreturn]] void fault() { throw ParseFault{}; }

struct YamlLine {
    std::string_view raw;
    std::size_t indent = 0;
    bool tab_in_indent = false;
    std::string_view content = {};
};

bool significant(const YamlLine& line) { return !line.content.empty() && line.content.front() != '#'; }
bool is_dash_line(std::string_view content) { return content == "-" || content.starts_with("- "); }
bool is_marker(const YamlLine& line) { return line.indent == 0 && (line.content == "---" || line.content == "..."); }

std::string_view skip_blanks(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return text.substr(at);
}

std::vector<YamlLine> split_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<YamlLine> lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        YamlLine line{.raw = raw};
        while (line.indent < raw.size() && (raw[line.indent] == ' ' || raw[line.indent] == '\t')) {
            if (raw[line.indent] == '\t') line.tab_in_indent = true;
            ++line.indent;
        }
        std::string_view content = raw.substr(line.indent);
        while (!content.empty() && (content.back() == ' ' || content.back() == '\t')) content.remove_suffix(1);
        line.content = content;
        lines.push_back(line);
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

// The part before the first "#" that begins the text or follows a space or a tab, without
// trailing white space. Quotes are not looked at.
std::string_view strip_comment(std::string_view text, bool* cut = nullptr) {
    std::size_t at = 0;
    for (; at < text.size(); ++at)
        if (text[at] == '#' && (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t')) break;
    if (cut) *cut = at < text.size();
    return unicode::trim_end_white_space(text.substr(0, at));
}

bool plain_start_ok(std::string_view text) {
    if (text.empty()) return true;
    static constexpr std::string_view INDICATORS = "-?:,[]{}#&*!|>'\"%@`";
    char first = text.front();
    if (INDICATORS.find(first) == std::string_view::npos) return true;
    if ((first == '-' || first == '?' || first == ':') && text.size() > 1 && text[1] != ' ' && text[1] != '\t') return true;
    return false;
}

// The index of the closing quote of a text that begins with its opening quote.
std::optional<std::size_t> find_closing_quote(std::string_view text, std::size_t from = 1) {
    if (text.empty()) return std::nullopt;
    char quote = text.front();
    for (std::size_t at = from; at < text.size(); ++at) {
        if (quote == '\'' && text[at] == '\'') {
            if (at + 1 < text.size() && text[at + 1] == '\'') {
                ++at;
                continue;
            }
            return at;
        }
        if (quote == '"') {
            if (text[at] == '\\') {
                ++at;
                continue;
            }
            if (text[at] == '"') return at;
        }
    }
    return std::nullopt;
}

// The code point spelled by `digits` hexadecimal characters (a leading "+" is read as a sign).
char32_t hex_escape(std::string_view body, std::size_t& at, std::size_t digits) {
    std::string spelled;
    for (std::size_t i = 0; i < digits; ++i) {
        if (at >= body.size()) fault();
        auto cp = unicode::next_code_point(body, at);
        if (!cp || *cp > 0x7F) fault();
        spelled.push_back(static_cast<char>(*cp));
    }
    std::string_view number = spelled;
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty()) fault();
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value, 16);
    if (error != std::errc() || end != number.data() + number.size()) fault();
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) fault();
    return value;
}

// `body` is the text between the quotes.
std::string decode_quoted(char quote, std::string_view body) {
    std::string out;
    if (quote == '\'') {
        for (std::size_t at = 0; at < body.size(); ++at) {
            out.push_back(body[at]);
            if (body[at] == '\'' && at + 1 < body.size() && body[at + 1] == '\'') ++at;
        }
        return out;
    }
    for (std::size_t at = 0; at < body.size();) {
        if (body[at] != '\\') {
            out.push_back(body[at++]);
            continue;
        }
        if (++at >= body.size()) fault();
        char escape = body[at++];
        switch (escape) {
            case '0': out.push_back('\0'); break;
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 't': case '\t': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'v': out.push_back('\v'); break;
            case 'f': out.push_back('\f'); break;
            case 'r': out.push_back('\r'); break;
            case 'e': out.push_back('\x1B'); break;
            case ' ': case '"': case '/': case '\\': out.push_back(escape); break;
            case 'N': unicode::append_utf8(out, 0x85); break;
            case '_': unicode::append_utf8(out, 0xA0); break;
            case 'L': unicode::append_utf8(out, 0x2028); break;
            case 'P': unicode::append_utf8(out, 0x2029); break;
            case 'x': unicode::append_utf8(out, hex_escape(body, at, 2)); break;
            case 'u': unicode::append_utf8(out, hex_escape(body, at, 4)); break;
            case 'U': unicode::append_utf8(out, hex_escape(body, at, 8)); break;
            default: fault();
        }
    }
    return out;
}

YamlValue str_value(std::string text) {
    YamlValue value;
    value.kind = Kind::Str;
    value.text = std::move(text);
    return value;
}

double float_value(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != '_') digits.push_back(c);
    std::string_view number = digits;
    if (number.starts_with('+')) number.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (end != number.data() + number.size()) return std::numeric_limits<double>::quiet_NaN();
    if (error == std::errc::result_out_of_range) {
        // A literal beyond the range of a double is ±inf or ±0.0, as other YAML readers give;
        // from_chars leaves the value untouched then. The C locale keeps "." the decimal point
        // whatever locale a toolkit set for the process.
        static const locale_t C_LOCALE = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
        return strtod_l(digits.c_str(), nullptr, C_LOCALE);
    }
    if (error != std::errc()) return std::numeric_limits<double>::quiet_NaN();
    return value;
}

// Saturating: a number that does not fit, or no digits at all, gives the largest value.
__int128 read_base(std::string_view digits, int base) {
    if (digits.empty()) return I128_MAX;
    unsigned __int128 value = 0;
    for (char c : digits) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (digit >= base) return I128_MAX;
        if (value > (static_cast<unsigned __int128>(I128_MAX) - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) return I128_MAX;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    return static_cast<__int128>(value);
}

__int128 int_value(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != '_') digits.push_back(c);
    std::string_view rest = digits;
    bool negative = false;
    if (rest.starts_with('-')) {
        negative = true;
        rest.remove_prefix(1);
    } else if (rest.starts_with('+')) {
        rest.remove_prefix(1);
    }
    __int128 value = 0;
    if (rest == "0") {
        value = 0;
    } else if (rest.starts_with("0b")) {
        value = read_base(rest.substr(2), 2);
    } else if (rest.starts_with("0x")) {
        value = read_base(rest.substr(2), 16);
    } else if (rest.find(':') != std::string_view::npos) {
        for (std::size_t start = 0;;) {
            std::size_t colon = rest.find(':', start);
            __int128 part = read_base(rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), 10);
            value = value > (I128_MAX - part) / 60 ? I128_MAX : value * 60 + part;
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
    } else if (rest.starts_with('0')) {
        value = read_base(rest, 8);
    } else {
        value = read_base(rest, 10);
    }
    return negative ? -value : value;
}

bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

YamlValue resolve_scalar(std::string_view text) {
    static const pattern::Pattern BOOL(R"(\A(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)\z)");
    static const pattern::Pattern FLOAT(
        R"(\A(?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))\z)");
    static const pattern::Pattern INT(
        R"(\A(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)\z)");
    static const pattern::Pattern NULL_FORM(R"(\A(?:~|null|Null|NULL|)\z)");
    static const pattern::Pattern TIMESTAMP(
        R"(\A(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)\z)");

    YamlValue value;
    if (text.empty()) return value;
    char first = text.front();
    if (in_set(first, "yYnNtTfFoO") && BOOL.matches(text)) {
        value.kind = Kind::Bool;
        value.boolean = text == "yes" || text == "Yes" || text == "YES" || text == "true" || text == "True" || text == "TRUE" ||
                        text == "on" || text == "On" || text == "ON";
        return value;
    }
    if ((in_set(first, "-+.") || is_digit(first)) && FLOAT.matches(text)) {
        value.kind = Kind::Float;
        value.number = float_value(text);
        return value;
    }
    if ((in_set(first, "-+") || is_digit(first)) && INT.matches(text)) {
        value.kind = Kind::Int;
        value.integer = int_value(text);
        return value;
    }
    if (text == "<<") {
        value.kind = Kind::MergeKey;
        return value;
    }
    if (in_set(first, "~nN") && NULL_FORM.matches(text)) return value;
    if (is_digit(first) && TIMESTAMP.matches(text)) {
        value.kind = Kind::Timestamp;
        value.text = std::string(text);
        return value;
    }
    if (text == "=") {
        value.kind = Kind::ValueKey;
        return value;
    }
    return str_value(std::string(text));
}

namespace {

// The outcome of split_key_line: an entry, or not an entry (a fault throws).
struct KeyLine {
    YamlValue key;
    std::string_view rest;
};

class Parser {
public:
    explicit Parser(std::string_view text) : m_lines(split_lines(text)) {}

    YamlValue document() {
        auto first = next_content_line(0);
        if (!first) return {};
        m_at = *first;
        if (line().content.starts_with('%')) fault();
        if (line().indent == 0 && (line().content == "---" || line().content.starts_with("--- "))) {
            if (!unicode::trim_white_space(strip_comment(line().content.substr(3))).empty()) fault();
            auto next = next_content_line(m_at + 1);
            if (!next) return {};
            m_at = *next;
        }
        if (is_marker(line())) fault();
        YamlValue root = parse_block(-1, 0);
        auto after = next_content_line(m_at + 1);
        if (after) {
            if (!(m_lines[*after].indent == 0 && m_lines[*after].content == "...")) fault();
            if (next_content_line(*after + 1)) fault();
        }
        return root;
    }

private:
    std::vector<YamlLine> m_lines;
    std::size_t m_at = 0;  // the current line; operations that consume lines leave it on their last

    const YamlLine& line() const { return m_lines[m_at]; }

    std::optional<std::size_t> next_content_line(std::size_t from) const {
        for (std::size_t i = from; i < m_lines.size(); ++i)
            if (significant(m_lines[i])) return i;
        return std::nullopt;
    }

    static void deeper(int depth) {
        if (depth > MAX_DEPTH) fault();
    }

    // parent: P, -1 for the root. `depth` counts the collections this node stands in.
    YamlValue parse_block(long parent, int depth) {
        if (line().tab_in_indent) fault();
        if (is_dash_line(line().content)) return parse_sequence(depth);
        auto key_line = split_key_line(line().content);
        if (!key_line) return parse_value(line().content, parent == -1 ? 0 : parent, false, depth);
        return parse_mapping(depth);
    }

    YamlValue parse_sequence(int depth) {
        deeper(depth);
        const std::size_t indent = line().indent;
        YamlValue seq;
        seq.kind = Kind::Seq;
        std::optional<std::size_t> at = m_at;
        while (at) {
            const YamlLine& item = m_lines[*at];
            if (item.indent < indent || is_marker(item)) break;
            if (item.indent == indent && !is_dash_line(item.content)) break;
            if (item.indent > indent || item.tab_in_indent) fault();
            m_at = *at;
            std::string_view after_dash = item.content.substr(1);
            std::size_t spaces = 0;
            while (spaces < after_dash.size() && after_dash[spaces] == ' ') ++spaces;
            std::string_view head = after_dash.substr(spaces);
            bool nested = is_dash_line(head);
            if (!nested) nested = split_key_line(head).has_value();
            if (nested) {
                // The rest of the dash line stands as a line of its own, at the column where it begins.
                YamlLine& current = m_lines[m_at];
                current.indent = indent + 1 + spaces;
                current.content = head;
                seq.items.push_back(parse_block(static_cast<long>(indent), depth + 1));
            } else {
                seq.items.push_back(parse_value(after_dash, static_cast<long>(indent), false, depth + 1));
            }
            at = next_content_line(m_at + 1);
        }
        return seq;
    }

    YamlValue parse_mapping(int depth) {
        deeper(depth);
        const std::size_t indent = line().indent;
        YamlValue map;
        map.kind = Kind::Map;
        std::optional<std::size_t> at = m_at;
        while (at) {
            const YamlLine& entry = m_lines[*at];
            if (entry.indent < indent || is_marker(entry)) break;
            if (entry.indent != indent || entry.tab_in_indent || is_dash_line(entry.content)) fault();
            auto key_line = split_key_line(entry.content);
            if (!key_line) fault();
            m_at = *at;
            YamlValue value = parse_value(key_line->rest, static_cast<long>(indent), true, depth + 1);
            map.entries.push_back(YamlEntry{std::move(key_line->key), std::move(value)});
            at = next_content_line(m_at + 1);
        }
        return map;
    }

    // An entry, or none for "not an entry"; a refused key line throws.
    static std::optional<KeyLine> split_key_line(std::string_view content) {
        if (content.empty()) return std::nullopt;
        char first = content.front();
        if (first == '!' || first == '&' || first == '*') {
            if (content.find(':') != std::string_view::npos) fault();
        } else if (first == '"' || first == '\'') {
            auto close = find_closing_quote(content);
            if (!close) return std::nullopt;
            std::string_view after = skip_blanks(content.substr(*close + 1));
            if (!after.starts_with(':')) return std::nullopt;
            if (after.size() > 1 && after[1] != ' ' && after[1] != '\t') return std::nullopt;
            return KeyLine{str_value(decode_quoted(first, content.substr(1, *close - 1))), after.substr(1)};
        } else if (content == "?" || content.starts_with("? ") || content.starts_with("?\t")) {
            fault();
        }
        std::string_view cut = strip_comment(content);
        std::size_t colon = 0;
        for (; colon < cut.size(); ++colon)
            if (cut[colon] == ':' && (colon + 1 == cut.size() || cut[colon + 1] == ' ' || cut[colon + 1] == '\t')) break;
        if (colon >= cut.size()) return std::nullopt;
        std::string_view key_text = unicode::trim_end_white_space(cut.substr(0, colon));
        if (key_text.empty() || key_text.front() == '[' || key_text.front() == '{' || !plain_start_ok(key_text)) fault();
        return KeyLine{resolve_scalar(key_text), content.substr(colon + 1)};
    }

    YamlValue parse_value(std::string_view text, long parent, bool mapping_value, int depth) {
        text = skip_blanks(text);
        if (text.empty() || text.front() == '#') {
            auto next = next_content_line(m_at + 1);
            if (next) {
                const YamlLine& below = m_lines[*next];
                if (static_cast<long>(below.indent) > parent ||
                    (mapping_value && static_cast<long>(below.indent) == parent && is_dash_line(below.content))) {
                    m_at = *next;
                    return parse_block(parent, depth);
                }
            }
            return {};
        }
        char first = text.front();
        if (first == '!' || first == '&' || first == '*') fault();
        if (first == '"' || first == '\'') return parse_quoted(text, parent);
        if (first == '|' || first == '>') return parse_block_scalar(text, parent);
        if (first == '[' || first == '{') return parse_flow_value(text, depth);
        return parse_plain(text, parent);
    }

    static void quoted_tail_ok(std::string_view after) {
        after = skip_blanks(after);
        if (!after.empty() && after.front() != '#') fault();
    }

    YamlValue parse_quoted(std::string_view text, long parent) {
        char quote = text.front();
        if (auto close = find_closing_quote(text)) {
            quoted_tail_ok(text.substr(*close + 1));
            return str_value(decode_quoted(quote, text.substr(1, *close - 1)));
        }
        std::string buffer(unicode::trim_end_white_space(text.substr(1)));
        std::size_t blanks = 0;
        for (std::size_t i = m_at + 1; i < m_lines.size(); ++i) {
            const YamlLine& next = m_lines[i];
            if (next.content.empty()) {
                ++blanks;
                continue;
            }
            if (parent > 0 && static_cast<long>(next.indent) <= parent) fault();
            buffer.append(blanks ? blanks : 1, blanks ? '\n' : ' ');
            blanks = 0;
            // The content is searched as if it followed an opening quote.
            std::string probe(1, quote);
            probe += next.content;
            if (auto close = find_closing_quote(probe)) {
                buffer.append(next.content.substr(0, *close - 1));
                quoted_tail_ok(next.content.substr(*close));
                m_at = i;
                return str_value(decode_quoted(quote, buffer));
            }
            buffer.append(next.content);
        }
        fault();
    }

    YamlValue parse_block_scalar(std::string_view text, long parent) {
        std::string_view header = strip_comment(text);
        bool literal = header.front() == '|';
        char chomping = 0;
        std::size_t indicator = 0;
        for (char c : header.substr(1)) {
            if ((c == '+' || c == '-') && !chomping)
                chomping = c;
            else if (c >= '1' && c <= '9' && !indicator)
                indicator = static_cast<std::size_t>(c - '0');
            else
                fault();
        }
        const std::size_t base = static_cast<std::size_t>(parent);
        std::optional<std::size_t> content_indent;
        if (indicator) content_indent = base + indicator;
        std::vector<std::size_t> collected;
        std::optional<std::size_t> last_content;
        for (std::size_t i = m_at + 1; i < m_lines.size(); ++i) {
            const YamlLine& next = m_lines[i];
            if (next.content.empty()) {
                collected.push_back(i);
                continue;
            }
            std::size_t needed = content_indent ? *content_indent : base + 1;
            if (next.indent < needed || (base == 0 && next.indent == 0)) break;
            if (next.tab_in_indent) fault();
            if (!content_indent) content_indent = next.indent;
            collected.push_back(i);
            last_content = collected.size();
        }
        std::size_t lines = last_content.value_or(0);
        std::size_t trailing = collected.size() - lines;
        if (lines > 0) m_at = collected[lines - 1];
        std::string out;
        for (std::size_t n = 0; n < lines; ++n) {
            std::string_view raw = m_lines[collected[n]].raw;
            std::string_view piece = raw.size() < *content_indent ? std::string_view() : raw.substr(*content_indent);
            if (n > 0) {
                std::string_view previous_raw = m_lines[collected[n - 1]].raw;
                std::string_view previous = previous_raw.size() < *content_indent ? std::string_view() : previous_raw.substr(*content_indent);
                bool joins = !literal && !piece.empty() && !previous.empty() && piece.front() != ' ' && piece.front() != '\t' &&
                             previous.front() != ' ' && previous.front() != '\t';
                out.push_back(joins ? ' ' : '\n');
            }
            out.append(piece);
        }
        if (chomping != '-' && lines > 0) out.push_back('\n');
        if (chomping == '+' && lines > 0) out.append(trailing, '\n');
        return str_value(std::move(out));
    }

    YamlValue parse_flow_value(std::string_view text, int depth) {
        std::string joined(strip_comment(text));
        FlowBalance balance;
        balance.feed(joined);
        while (!balance.closed()) {
            auto next = next_content_line(m_at + 1);
            if (!next) fault();
            m_at = *next;
            const std::size_t from = joined.size();
            joined.push_back(' ');
            joined.append(strip_comment(m_lines[m_at].content));
            balance.feed(std::string_view(joined).substr(from));
        }
        std::size_t at = 0;
        YamlValue value = parse_flow(joined, at, depth);
        if (!skip_blanks(std::string_view(joined).substr(at)).empty()) fault();
        return value;
    }

    // Balanced brackets and no quote left open over the joined text, kept up to date as each
    // line is added: counting the whole text again after every line made a long flow
    // collection cost the square of its length.
    class FlowBalance {
    public:
        void feed(std::string_view text) {
            for (char c : text) {
                if (m_skip_next) {
                    m_skip_next = false;
                } else if (m_quote == '\'') {
                    if (c == '\'') m_quote = 0;
                } else if (m_quote == '"') {
                    if (c == '\\')
                        m_skip_next = true;
                    else if (c == '"')
                        m_quote = 0;
                } else if (c == '\'' || c == '"') {
                    m_quote = c;
                } else if (c == '[' || c == '{') {
                    ++m_balance;
                } else if (c == ']' || c == '}') {
                    --m_balance;
                }
            }
        }
        bool closed() const { return m_balance == 0 && m_quote == 0; }

    private:
        long m_balance = 0;
        char m_quote = 0;
        bool m_skip_next = false;
    };

    static void skip_flow_blanks(std::string_view text, std::size_t& at) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }

    // Reads the items of a flow collection, from its opening bracket through `close`, each
    // by `item`; items are separated by commas, and a comma may end the list.
    template <class F>
    static void flow_items(std::string_view text, std::size_t& at, char close, F item) {
        ++at;
        for (;;) {
            skip_flow_blanks(text, at);
            if (at >= text.size()) fault();
            if (text[at] == close) {
                ++at;
                return;
            }
            item();
            skip_flow_blanks(text, at);
            if (at >= text.size()) fault();
            if (text[at] == close) {
                ++at;
                return;
            }
            if (text[at] != ',') fault();
            ++at;
        }
    }

    static YamlValue parse_flow(std::string_view text, std::size_t& at, int depth) {
        skip_flow_blanks(text, at);
        if (at >= text.size()) fault();
        if (text[at] == '[') {
            deeper(depth);
            YamlValue seq;
            seq.kind = Kind::Seq;
            flow_items(text, at, ']', [&] { seq.items.push_back(parse_flow(text, at, depth + 1)); });
            return seq;
        }
        if (text[at] == '{') {
            deeper(depth);
            YamlValue map;
            map.kind = Kind::Map;
            flow_items(text, at, '}', [&] {
                YamlValue key = parse_flow_scalar(text, at, true, depth + 1);
                YamlValue value;
                skip_flow_blanks(text, at);
                if (at < text.size() && text[at] == ':') {
                    ++at;
                    skip_flow_blanks(text, at);
                    if (at >= text.size()) fault();
                    if (text[at] != ',' && text[at] != '}') value = parse_flow(text, at, depth + 1);
                }
                map.entries.push_back(YamlEntry{std::move(key), std::move(value)});
            });
            return map;
        }
        return parse_flow_scalar(text, at, false, depth);
    }

    static YamlValue parse_flow_scalar(std::string_view text, std::size_t& at, bool key_position, int depth) {
        skip_flow_blanks(text, at);
        if (at >= text.size()) fault();
        char first = text[at];
        if (in_set(first, "!#%&*>@`|")) fault();
        if (first == '"' || first == '\'') {
            auto close = find_closing_quote(text.substr(at));
            if (!close) fault();
            YamlValue value = str_value(decode_quoted(first, text.substr(at + 1, *close - 1)));
            at += *close + 1;
            return value;
        }
        if (first == '[' || first == '{') {
            if (key_position) fault();
            return parse_flow(text, at, depth);
        }
        std::size_t start = at;
        for (; at < text.size(); ++at) {
            char c = text[at];
            if (in_set(c, ",[]{}")) break;
            if (c == ':' && (at + 1 == text.size() || in_set(text[at + 1], " ,]}"))) break;
            if (c == '#' && at > start && text[at - 1] == ' ') fault();
        }
        std::string_view scanned = unicode::trim_end_white_space(text.substr(start, at - start));
        if (scanned.empty() || !plain_start_ok(scanned)) fault();
        return resolve_scalar(scanned);
    }

    static void plain_line_ok(std::string_view cut) {
        if (cut.find(": ") != std::string_view::npos || cut.find(":\t") != std::string_view::npos || cut.ends_with(':')) fault();
    }

    YamlValue parse_plain(std::string_view text, long parent) {
        bool commented = false;
        std::string_view cut = strip_comment(text, &commented);
        if (!plain_start_ok(cut)) fault();
        plain_line_ok(cut);
        std::string joined(cut);
        if (!commented) {
            std::size_t blanks = 0;
            for (std::size_t i = m_at + 1; i < m_lines.size(); ++i) {
                const YamlLine& next = m_lines[i];
                if (next.content.empty()) {
                    ++blanks;
                    continue;
                }
                if (static_cast<long>(next.indent) <= parent || next.content.front() == '#') break;
                if (next.tab_in_indent) fault();
                bool next_commented = false;
                std::string_view next_cut = strip_comment(next.content, &next_commented);
                plain_line_ok(next_cut);
                joined.append(blanks ? blanks : 1, blanks ? '\n' : ' ');
                blanks = 0;
                joined.append(next_cut);
                m_at = i;
                if (next_commented) break;
            }
        }
        return resolve_scalar(joined);
    }
};

bool refused(const YamlValue& value) { return value.kind == Kind::MergeKey || value.kind == Kind::ValueKey; }

// Two keys are the same key exactly when these texts are equal: the kind, then the value
// (a float by its bits, so 0.0 and -0.0 differ, with every NaN one key).
std::string key_identity(const YamlValue& key) {
    std::string identity(1, static_cast<char>('A' + static_cast<int>(key.kind)));
    switch (key.kind) {
        case Kind::Null: break;
        case Kind::Bool: identity.push_back(key.boolean ? '1' : '0'); break;
        case Kind::Int: identity.append(reinterpret_cast<const char*>(&key.integer), sizeof key.integer); break;
        case Kind::Float: {
            double number = std::isnan(key.number) ? std::numeric_limits<double>::quiet_NaN() : key.number;
            identity.append(reinterpret_cast<const char*>(&number), sizeof number);
            break;
        }
        case Kind::Str:
        case Kind::Timestamp: identity.append(key.text); break;
        // Collection keys are refused while reading; should one get here it matches nothing.
        default: identity.append(std::to_string(reinterpret_cast<std::uintptr_t>(&key))); break;
    }
    return identity;
}

// Keys of one mapping, then its values; sequences wait on the queue.
void check_mapping(const YamlValue& map, std::deque<const YamlValue*>& queue) {
    for (const YamlEntry& entry : map.entries)
        if (refused(entry.key)) throw ParseFault{};
    std::unordered_set<std::string> seen;
    for (const YamlEntry& entry : map.entries)
        if (!seen.insert(key_identity(entry.key)).second) throw ParseFault{.duplicate_key = true};
    for (const YamlEntry& entry : map.entries) {
        if (refused(entry.value)) throw ParseFault{};
        if (entry.value.kind == Kind::Map) check_mapping(entry.value, queue);
        else if (entry.value.kind == Kind::Seq) queue.push_back(&entry.value);
    }
}

void check_keys(const YamlValue& root) {
    std::deque<const YamlValue*> queue;
    if (refused(root)) throw ParseFault{};
    if (root.kind == Kind::Map) check_mapping(root, queue);
    else if (root.kind == Kind::Seq) queue.push_back(&root);
    while (!queue.empty()) {
        const YamlValue* seq = queue.front();
        queue.pop_front();
        for (const YamlValue& item : seq->items) {
            if (refused(item)) throw ParseFault{};
            if (item.kind == Kind::Map) check_mapping(item, queue);
            else if (item.kind == Kind::Seq) queue.push_back(&item);
        }
    }
}

}  // namespace

const YamlValue* YamlValue::get(std::string_view key) const {
    for (const YamlEntry& entry : entries)
        if (entry.key.kind == Kind::Str && entry.key.text == key) return &entry.value;
    return nullptr;
}

std::expected<YamlValue, YamlError> parse_yaml(std::string_view text) {
    if (!unicode::valid_utf8(text)) return std::unexpected(YamlError{});
    try {
        Parser parser(text);
        YamlValue root = parser.document();
        check_keys(root);
        return root;
    } catch (const ParseFault& f) {
        return std::unexpected(YamlError{.duplicate_key = f.duplicate_key});
    }
}

}  // namespace qir::yaml_subset
