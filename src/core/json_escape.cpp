#include "core/json_escape.hpp"

#include "core/unicode.hpp"

#include <array>
#include <bit>
#include <cstddef>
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

// Sixteen bytes are looked at together (GCC's vector types: SSE2 on this platform).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t BLOCK = sizeof(Block);

// Bit i set when byte i of the block is set in `hit` (all ones or all zeros per byte).
unsigned top_bits(Block hit) {
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, BLOCK);
    // The top bit of each byte, gathered into the top byte by one multiplication.
    auto gathered = [](std::uint64_t half) {
        return static_cast<unsigned>(((half & 0x8080808080808080ULL) * 0x0002040810204081ULL) >> 56);
    };
    return gathered(halves[0]) | gathered(halves[1]) << 8;
}

Block load(const char* p) {
    Block bytes;
    std::memcpy(&bytes, p, BLOCK);
    return bytes;
}

// Bit i set when byte i of the sixteen at `p` is written escaped.
unsigned escaped_bytes(const char* p) {
    const Block bytes = load(p);
    return top_bits((bytes == '"') | (bytes == '\\') | (bytes < 0x20));
}

// The same, and also where a byte is not ASCII.
unsigned escaped_or_wide_bytes(const char* p) {
    const Block bytes = load(p);
    return top_bits((bytes == '"') | (bytes == '\\') | (bytes < 0x20) | (bytes >= 0x80));
}

// The first byte at or after `p` that is written escaped, or `end`.
const char* next_escaped(const char* p, const char* end) {
    for (; end - p >= static_cast<std::ptrdiff_t>(BLOCK); p += BLOCK)
        if (const unsigned hits = escaped_bytes(p)) return p + std::countr_zero(hits);
    while (p < end && EXTRA[static_cast<unsigned char>(*p)] == 0) ++p;
    return p;
}

// The first byte at or after `p` that is written escaped or is not ASCII, or `end`.
const char* next_escaped_or_wide(const char* p, const char* end) {
    for (; end - p >= static_cast<std::ptrdiff_t>(BLOCK); p += BLOCK)
        if (const unsigned hits = escaped_or_wide_bytes(p)) return p + std::countr_zero(hits);
    while (p < end && EXTRA[static_cast<unsigned char>(*p)] == 0 && static_cast<unsigned char>(*p) < 0x80) ++p;
    return p;
}

// Where the run of bytes written as they are that ends at `end` begins.
std::size_t plain_run_start(const char* data, std::size_t end) {
    for (; end >= BLOCK; end -= BLOCK)
        if (const unsigned hits = escaped_bytes(data + end - BLOCK)) return end - BLOCK + static_cast<std::size_t>(std::bit_width(hits));
    while (end > 0 && EXTRA[static_cast<unsigned char>(data[end - 1])] == 0) --end;
    return end;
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
    for (; end - p >= static_cast<std::ptrdiff_t>(BLOCK); p += BLOCK)
        for (unsigned hits = escaped_bytes(p); hits != 0; hits &= hits - 1) size += EXTRA[static_cast<unsigned char>(p[std::countr_zero(hits)])];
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
        p = next_escaped(p, end);
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p++);
        char escape[6];
        put_escape(escape, c);
        out.append(escape, 1u + EXTRA[c]);
    }
    out += '"';
}

std::size_t plain_ascii_prefix(std::string_view text) {
    return static_cast<std::size_t>(next_escaped_or_wide(text.data(), text.data() + text.size()) - text.data());
}

bool append_quoted_utf8(std::string& out, std::string_view text) {
    out += '"';
    const char* const begin = text.data();
    const char* p = begin;
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        p = next_escaped_or_wide(p, end);
        out.append(run, static_cast<std::size_t>(p - run));
        if (p == end) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            // A character beyond ASCII is written as it is, once it is whole and well formed.
            const auto decoded = unicode::decode_at(text, static_cast<std::size_t>(p - begin));
            if (!decoded.cp) return false;
            out.append(p, decoded.length);
            p += decoded.length;
            continue;
        }
        ++p;
        char escape[6];
        put_escape(escape, c);
        out.append(escape, 1u + EXTRA[c]);
    }
    out += '"';
    return true;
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
        const std::size_t run = plain_run_start(data, read);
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
