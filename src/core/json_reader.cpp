#include "core/json_reader.hpp"

#include "core/encoding.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

namespace qir::json_reader {
namespace {

using nlohmann::json;

// Texts shorter than this are copied out of the document at once; longer ones wait for the
// end of the read, when the longest of them takes over the document's buffer.
constexpr std::size_t TAKEN_MIN = 64 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The four hex digits at `p` as a number, or -1.
int hex4(const char* p) {
    int value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = encoding::hex_digit(p[i]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

// True when none of the eight bytes of `word` needs a closer look inside a string: no quote,
// backslash, control character or byte of a multi-byte character.
bool plain_word(std::uint64_t word) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
    return (below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\')) | (word & HIGHS)) == 0;
}

bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) { return c >= low && c <= high; }

// Past one well-formed UTF-8 character at `p` (a byte of 0x80 or more), or nullptr: the
// ranges of RFC 3629, as the library checks them.
const char* skip_utf8(const char* p, const char* end) {
    auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    const std::ptrdiff_t left = end - p;
    const unsigned char first = byte(0);
    if (first >= 0xC2 && first <= 0xDF) return left >= 2 && continuation(byte(1)) ? p + 2 : nullptr;
    if (first >= 0xE0 && first <= 0xEF) {
        if (left < 3) return nullptr;
        const unsigned char low = first == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = first == 0xED ? 0x9F : 0xBF;
        return continuation(byte(1), low, high) && continuation(byte(2)) ? p + 3 : nullptr;
    }
    if (first >= 0xF0 && first <= 0xF4) {
        if (left < 4) return nullptr;
        const unsigned char low = first == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = first == 0xF4 ? 0x8F : 0xBF;
        return continuation(byte(1), low, high) && continuation(byte(2)) && continuation(byte(3)) ? p + 4 : nullptr;
    }
    return nullptr;
}

// Past one escape at `p` (just after its backslash), or nullptr. A \u escape of a high
// surrogate must be followed by one of a low surrogate; a low one alone is refused.
const char* skip_escape(const char* p, const char* end) {
    if (p == end) return nullptr;
    switch (*p) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': return p + 1;
        case 'u': break;
        default: return nullptr;
    }
    if (end - p < 5) return nullptr;
    const int unit = hex4(p + 1);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
    if (unit < 0xD800 || unit > 0xDBFF) return p + 5;
    if (end - p < 11 || p[5] != '\\' || p[6] != 'u') return nullptr;
    const int low = hex4(p + 7);
    return low >= 0xDC00 && low <= 0xDFFF ? p + 11 : nullptr;
}

// The closing quote of the string whose first byte is at `p`, or nullptr for a string the
// library refuses. `escaped` is set when a backslash was met.
const char* scan_string(const char* p, const char* end, bool& escaped) {
    for (;;) {
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (!plain_word(word)) break;
            p += 8;
        }
        if (p == end) return nullptr;
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') return p;
        if (c == '\\') {
            escaped = true;
            if (!(p = skip_escape(p + 1, end))) return nullptr;
        } else if (c < 0x20) {
            return nullptr;
        } else if (c < 0x80) {
            ++p;
        } else if (!(p = skip_utf8(p, end))) {
            return nullptr;
        }
    }
}

char* put_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Writes the text of a scanned string body [in, end) to `out`, which may be `in` itself or
// lie before it: what is written never overtakes what is read. Answers the end of the output.
char* unescape(const char* in, const char* end, char* out) {
    while (in < end) {
        const auto* slash = static_cast<const char*>(std::memchr(in, '\\', static_cast<std::size_t>(end - in)));
        const std::size_t plain = static_cast<std::size_t>((slash ? slash : end) - in);
        if (out != in) std::memmove(out, in, plain);
        out += plain;
        in += plain;
        if (!slash) break;
        const char kind = in[1];
        in += 2;
        switch (kind) {
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            case 'u': {
                auto cp = static_cast<std::uint32_t>(hex4(in));
                in += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const auto low = static_cast<std::uint32_t>(hex4(in + 2));
                    in += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                out = put_utf8(out, cp);
                break;
            }
            default: *out++ = kind; break;  // '"', '\\' and '/' stand for themselves
        }
    }
    return out;
}

std::string text_of(const char* begin, const char* end, bool escaped) {
    if (!escaped) return std::string(begin, end);
    std::string out(static_cast<std::size_t>(end - begin), '\0');
    out.resize(static_cast<std::size_t>(unescape(begin, end, out.data()) - out.data()));
    return out;
}

locale_t c_numbers() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Past the number at `p`, with its value in `value`, or nullptr. Whole numbers are unsigned
// or signed as the library makes them; those out of range, and every other number, are
// doubles, and a double that overflows is refused.
const char* scan_number(const char* p, const char* end, json& value) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end) return nullptr;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_digit(*p)) ++p;
    } else {
        return nullptr;
    }
    bool whole = true;
    if (p < end && *p == '.') {
        whole = false;
        if (++p == end || !is_digit(*p)) return nullptr;
        while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        whole = false;
        if (++p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return nullptr;
        while (p < end && is_digit(*p)) ++p;
    }
    if (whole) {
        if (negative) {
            std::int64_t n = 0;
            if (auto [at, ec] = std::from_chars(start, p, n); ec == std::errc() && at == p) {
                value = n;
                return p;
            }
        } else {
            std::uint64_t n = 0;
            if (auto [at, ec] = std::from_chars(start, p, n); ec == std::errc() && at == p) {
                value = n;
                return p;
            }
        }
    }
    const std::string token(start, p);
    char* stop = nullptr;
    const double d = ::strtod_l(token.c_str(), &stop, c_numbers());
    if (stop != token.c_str() + token.size() || !std::isfinite(d)) return nullptr;
    value = d;
    return p;
}

class Parser {
public:
    explicit Parser(std::string& text) : m_text(text), m_p(text.data()), m_end(text.data() + text.size()) {}

    Read run(json& out) {
        Read read;
        read.status = parse(out);
        if (read.status != Status::Ok) {
            out = nullptr;
            // A text that is not JSON is still reported as too deep when it is, as the
            // bracket count of json_depth would have found before any parse.
            if (read.status == Status::NotJson && !json_depth::within_limit(m_text)) read.status = Status::TooDeep;
            return read;
        }
        read.repeated = std::move(m_repeated);
        if (!read.repeated) place_long_texts();
        return read;
    }

private:
    // A text of the document left for the end: its body in the document and its place in the value.
    struct Long {
        std::size_t begin = 0;
        std::size_t end = 0;
        bool escaped = false;
        std::string* place = nullptr;
    };
    // An open array or object and, for an object, the name of the member being read.
    struct Open {
        json value;
        std::string key;
    };

    void skip_space() {
        while (m_p < m_end && is_space(*m_p)) ++m_p;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0) return false;
        m_p += word.size();
        return true;
    }

    // A string at m_p (its opening quote): copied, or left for the end when it is long.
    bool string_value(json& value, bool member_name_only, std::string* name) {
        if (m_p == m_end || *m_p != '"') return false;
        const char* begin = ++m_p;
        bool escaped = false;
        const char* close = scan_string(begin, m_end, escaped);
        if (!close) return false;
        m_p = close + 1;
        if (member_name_only) {
            *name = text_of(begin, close, escaped);
            return true;
        }
        if (static_cast<std::size_t>(close - begin) < TAKEN_MIN) {
            value = text_of(begin, close, escaped);
            return true;
        }
        value = std::string();
        // The text lives on the heap and keeps its address wherever its value is moved.
        m_long.push_back(Long{static_cast<std::size_t>(begin - m_text.data()), static_cast<std::size_t>(close - m_text.data()), escaped,
                              value.get_ptr<std::string*>()});
        return true;
    }

    // A member's name and its colon.
    bool member_name(std::string& name) {
        skip_space();
        json unused;
        if (!string_value(unused, true, &name)) return false;
        skip_space();
        if (m_p == m_end || *m_p != ':') return false;
        ++m_p;
        return true;
    }

    Status parse(json& out) {
        // The library skips a byte-order mark and refuses a text that starts like one.
        if (m_end - m_p >= 3 && std::memcmp(m_p, "\xEF\xBB\xBF", 3) == 0) m_p += 3;
        else if (m_p < m_end && static_cast<unsigned char>(*m_p) == 0xEF) return Status::NotJson;
        std::vector<Open> open;
        json value;
        for (;;) {
            skip_space();
            if (m_p == m_end) return Status::NotJson;
            const char c = *m_p;
            if (c == '{' || c == '[') {
                if (open.size() >= json_depth::MAX_DEPTH) return Status::TooDeep;
                ++m_p;
                open.push_back(Open{c == '{' ? json::object() : json::array(), {}});
                skip_space();
                if (m_p < m_end && *m_p == (c == '{' ? '}' : ']')) {
                    ++m_p;
                    value = std::move(open.back().value);
                    open.pop_back();
                } else if (c == '{') {
                    if (!member_name(open.back().key)) return Status::NotJson;
                    continue;
                } else {
                    continue;
                }
            } else if (c == '"') {
                if (!string_value(value, false, nullptr)) return Status::NotJson;
            } else if (c == 't' || c == 'f' || c == 'n') {
                if (literal("true")) value = true;
                else if (literal("false")) value = false;
                else if (literal("null")) value = nullptr;
                else return Status::NotJson;
            } else if (c == '-' || is_digit(c)) {
                if (!(m_p = scan_number(m_p, m_end, value))) return Status::NotJson;
            } else {
                return Status::NotJson;
            }
            // The value is whole: it joins the container it is in, and each container that
            // it closes joins the one around it.
            for (;;) {
                if (open.empty()) {
                    skip_space();
                    if (m_p != m_end) return Status::NotJson;
                    out = std::move(value);
                    return Status::Ok;
                }
                Open& top = open.back();
                const bool object = top.value.is_object();
                if (object) add_member(top, std::move(value));
                else top.value.get_ref<json::array_t&>().push_back(std::move(value));
                skip_space();
                if (m_p == m_end) return Status::NotJson;
                const char next = *m_p++;
                if (next == ',') {
                    if (object && !member_name(top.key)) return Status::NotJson;
                    break;
                }
                if (next != (object ? '}' : ']')) return Status::NotJson;
                value = std::move(top.value);
                open.pop_back();
            }
        }
    }

    // The library keeps the last value of a repeated member; the first repeat is noted.
    void add_member(Open& top, json value) {
        auto& members = top.value.get_ref<json::object_t&>();
        auto [at, added] = members.try_emplace(std::move(top.key));
        if (!added && !m_repeated) m_repeated = top.key;
        at->second = std::move(value);
    }

    // The longest long text takes over the document's buffer (unescaped towards its front);
    // the others are copied out first, while the buffer still holds them.
    void place_long_texts() {
        if (m_long.empty()) return;
        std::size_t longest = 0;
        for (std::size_t i = 1; i < m_long.size(); ++i)
            if (m_long[i].end - m_long[i].begin > m_long[longest].end - m_long[longest].begin) longest = i;
        char* data = m_text.data();
        for (std::size_t i = 0; i < m_long.size(); ++i)
            if (i != longest) *m_long[i].place = text_of(data + m_long[i].begin, data + m_long[i].end, m_long[i].escaped);
        const Long& kept = m_long[longest];
        char* end = kept.escaped ? unescape(data + kept.begin, data + kept.end, data) : data + (kept.end - kept.begin);
        if (!kept.escaped) std::memmove(data, data + kept.begin, kept.end - kept.begin);
        m_text.resize(static_cast<std::size_t>(end - data));
        *kept.place = std::move(m_text);
        m_text.clear();
    }

    std::string& m_text;
    const char* m_p;
    const char* m_end;
    std::vector<Long> m_long;
    std::optional<std::string> m_repeated;
};

}  // namespace

Read read(std::string& text, json& out) { return Parser(text).run(out); }

}  // namespace qir::json_reader
