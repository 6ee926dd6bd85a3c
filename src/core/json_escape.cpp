#include "core/json_escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace qir::json_escape {
namespace {

// The bytes a character adds when written escaped: \" \\ \b \f \n \r \t take two, every
// other control character the six of \u00xx (lower-case hex, as the library writes it).
constexpr std::array<std::uint8_t, 256> EXTRA = [] {
    std::array<std::uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) extra[c] = 1;
    return extra;
}();

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of each zero byte of `x`, and of no other byte.
std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & LOWS) + LOWS) | x | LOWS); }

// Of the eight bytes of `word`: the quotes and backslashes (each written with one byte more),
// and the control characters (written with one or five more).
std::uint64_t quotes_and_slashes(std::uint64_t word) { return zero_bytes(word ^ (ONES * '"')) | zero_bytes(word ^ (ONES * '\\')); }
std::uint64_t controls(std::uint64_t word) { return zero_bytes(word & (ONES * 0xE0)); }

// How many high bits a mask of zero_bytes has.
std::size_t marked(std::uint64_t mask) { return static_cast<std::size_t>(((mask >> 7) * ONES) >> 56); }

// True when none of the eight bytes of `word` is written escaped.
bool plain_word(std::uint64_t word) { return (quotes_and_slashes(word) | controls(word)) == 0; }

std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The escape of `c` (EXTRA[c] > 0), written to out[0..].
void put_escape(char* out, unsigned char c) {
    constexpr char HEX[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
        case '\b': out[1] = 'b'; return;
        case '\f': out[1] = 'f'; return;
        case '\n': out[1] = 'n'; return;
        case '\r': out[1] = 'r'; return;
        case '\t': out[1] = 't'; return;
        case '"': out[1] = '"'; return;
        case '\\': out[1] = '\\'; return;
        default:
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = HEX[c >> 4];
            out[5] = HEX[c & 0xF];
    }
}

}  // namespace

std::size_t escaped_size(std::string_view text) {
    std::size_t size = text.size();
    const char* p = text.data();
    const char* end = p + text.size();
    for (; end - p >= 8; p += 8) {
        const std::uint64_t word = word_at(p);
        if (controls(word) != 0) {
            for (int i = 0; i < 8; ++i) size += EXTRA[static_cast<unsigned char>(p[i])];
            continue;
        }
        size += marked(quotes_and_slashes(word));
    }
    for (; p < end; ++p) size += EXTRA[static_cast<unsigned char>(*p)];
    return size;
}

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + escaped_size(text) + 2);
    out += '"';
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* run = p;
        while (p < end) {
            if (end - p >= 8 && plain_word(word_at(p))) p += 8;
            else if (EXTRA[static_cast<unsigned char>(*p)] == 0) ++p;
            else break;
        }
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        char escape[6];
        put_escape(escape, c);
        out.append(escape, 1u + EXTRA[c]);
    }
    out += '"';
}

void quote_in_place(std::string& text, std::string_view head, std::string_view tail) {
    const std::size_t size = text.size();
    const std::size_t escaped = escaped_size(text);
    const std::size_t total = head.size() + 1 + escaped + 1 + tail.size();
    if (total > text.capacity()) {
        std::string out;
        out.reserve(total);
        out += head;
        append_quoted(out, text);
        out += tail;
        text = std::move(out);
        return;
    }
    text.resize(total);  // within the capacity: the buffer stays where it is
    char* data = text.data();
    // Written from the back: the write position stays ahead of the read position by the
    // head, the opening quote and the escapes still to come, so no unread byte is overwritten.
    std::size_t write = head.size() + 1 + escaped;
    data[write] = '"';
    std::memcpy(data + write + 1, tail.data(), tail.size());
    for (std::size_t read = size; read > 0;) {
        // The run of bytes written as they are that ends here moves in one go.
        std::size_t run = read;
        while (run >= 8 && plain_word(word_at(data + run - 8))) run -= 8;
        while (run > 0 && EXTRA[static_cast<unsigned char>(data[run - 1])] == 0) --run;
        write -= read - run;
        std::memmove(data + write, data + run, read - run);
        if ((read = run) == 0) break;
        const auto c = static_cast<unsigned char>(data[--read]);
        write -= 1 + EXTRA[c];
        put_escape(data + write, c);
    }
    std::memcpy(data, head.data(), head.size());
    data[head.size()] = '"';
}

}  // namespace qir::json_escape
