#include "core/encoding.hpp"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace qir::encoding {
namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte as a base64 symbol, -1 for bytes that are none.
constexpr std::array<std::int8_t, 256> BASE64_VALUES = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<std::int8_t>(i);
    return values;
}();

int base64_value(char c) { return BASE64_VALUES[static_cast<unsigned char>(c)]; }

// The two symbols of every twelve bits, so that three bytes are written with two look-ups.
constexpr std::array<std::array<char, 2>, 4096> BASE64_PAIRS = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (int bits = 0; bits < 4096; ++bits) pairs[bits] = {BASE64_ALPHABET[bits >> 6], BASE64_ALPHABET[bits & 63]};
    return pairs;
}();

// For each of the four places in a group, every byte's six bits already shifted into place,
// or 1 << 24 for a byte that is no symbol: one or of four look-ups gives a group's three bytes
// and, above them, whether any of the four was no symbol.
constexpr std::uint32_t NOT_A_SYMBOL = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> BASE64_PLACED = [] {
    std::array<std::array<std::uint32_t, 256>, 4> placed{};
    for (int place = 0; place < 4; ++place)
        for (int c = 0; c < 256; ++c)
            placed[place][c] = BASE64_VALUES[c] < 0 ? NOT_A_SYMBOL : std::uint32_t(BASE64_VALUES[c]) << (18 - 6 * place);
    return placed;
}();

}  // namespace

std::string hex_encode(std::span<const unsigned char> bytes) {
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = HEX_DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = HEX_DIGITS[bytes[i] & 0xf];
    }
    return out;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool hex_decode_into(std::string_view text, std::span<unsigned char> out) {
    if (text.size() != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = hex_digit(text[2 * i]);
        int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

std::string base64_encode(std::span<const unsigned char> bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
}

void base64_append(std::string& to, std::span<const unsigned char> bytes) {
    // Written into a buffer of the final size: envelopes of up to 256 KiB pass through here
    // for every message to and from the phone.
    const std::size_t start = to.size();
    to.resize(start + (bytes.size() + 2) / 3 * 4, '=');
    char* p = to.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, p += 4) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        std::memcpy(p, BASE64_PAIRS[v >> 12].data(), 2);
        std::memcpy(p + 2, BASE64_PAIRS[v & 0xFFF].data(), 2);
    }
    if (bytes.size() - i == 1) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        *p++ = BASE64_ALPHABET[(v >> 18) & 63];
        *p++ = BASE64_ALPHABET[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        *p++ = BASE64_ALPHABET[(v >> 18) & 63];
        *p++ = BASE64_ALPHABET[(v >> 12) & 63];
        *p++ = BASE64_ALPHABET[(v >> 6) & 63];
    }
    // The padding is already in place.
}

std::optional<std::size_t> base64_decode_into(std::string_view text, unsigned char* out) {
    if (text.size() % 4 != 0) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    std::size_t written = 0;
    // Every group but the last has four symbols and no padding; whether any byte was no
    // symbol is looked at once, after them all.
    std::uint32_t faults = 0;
    for (std::size_t group = 0; group + 1 < groups; ++group, in += 4) {
        const std::uint32_t bits = BASE64_PLACED[0][in[0]] | BASE64_PLACED[1][in[1]] | BASE64_PLACED[2][in[2]] | BASE64_PLACED[3][in[3]];
        faults |= bits;
        out[written] = static_cast<unsigned char>(bits >> 16);
        out[written + 1] = static_cast<unsigned char>(bits >> 8);
        out[written + 2] = static_cast<unsigned char>(bits);
        written += 3;
    }
    if (faults & NOT_A_SYMBOL) return std::nullopt;
    if (groups == 0) return written;
    int values[4];
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (in[i] == '=' && i >= 2) {
            ++padding;
            values[i] = 0;
            continue;
        }
        if (padding > 0 || (values[i] = BASE64_VALUES[in[i]]) < 0) return std::nullopt;
    }
    const std::uint32_t bits = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) | (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
    if ((padding == 2 && (bits & 0xFFFF) != 0) || (padding == 1 && (bits & 0xFF) != 0)) return std::nullopt;
    out[written++] = static_cast<unsigned char>(bits >> 16);
    if (padding < 2) out[written++] = static_cast<unsigned char>((bits >> 8) & 0xFF);
    if (padding < 1) out[written++] = static_cast<unsigned char>(bits & 0xFF);
    return written;
}

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return fail(fmt::format("invalid length {}: not a multiple of 4", text.size()));
    {
        std::string out(text.size() / 4 * 3, '\0');
        if (auto written = base64_decode_into(text, reinterpret_cast<unsigned char*>(out.data()))) {
            out.resize(*written);
            return out;
        }
    }
    // Refused: the first fault, named.
    for (std::size_t group = 0; group < text.size(); group += 4) {
        bool last = group + 4 == text.size();
        int values[4];
        int padding = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            char c = text[group + i];
            if (c == '=' && last && i >= 2) {
                ++padding;
                values[i] = 0;
                continue;
            }
            if (padding > 0 || (values[i] = base64_value(c)) < 0)
                return fail(fmt::format("invalid symbol {} at offset {}", describe_byte(c), group + i));
        }
        // The bits that padding leaves over must be zero, so each byte string has one spelling.
        std::uint32_t bits = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) | (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
        if ((padding == 2 && (bits & 0xFFFF) != 0) || (padding == 1 && (bits & 0xFF) != 0))
            return fail(fmt::format("invalid last symbol {} at offset {}", describe_byte(text[group + 3 - padding]), group + 3 - padding));
    }
    return fail(std::string("invalid base64"));
}

std::string describe_byte(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02x}", byte);
}

}  // namespace qir::encoding
