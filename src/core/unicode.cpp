#include "core/unicode.hpp"

#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qir::unicode {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Decoded decode_at(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u; };
    const unsigned lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    // The range the next byte must fall in; only the second byte has a narrower one, which
    // is what keeps out overlong forms, surrogates and values past U+10FFFF.
    unsigned low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned b = byte(at + k);
        if (b < low || b > high) return {std::nullopt, k};
        cp = (cp << 6) | (b & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {cp, length};
}

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos) {
    Decoded d = decode_at(bytes, pos);
    pos += d.length;
    return d.cp;
}

bool valid_utf8(std::string_view bytes) {
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    for (std::size_t pos = 0; pos < bytes.size();) {
        // ASCII needs no decoding, and most checked text is ASCII: eight bytes at a time.
        if (bytes.size() - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + pos, sizeof word);
            if ((word & HIGHS) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!next_code_point(bytes, pos)) return false;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    // Nearly all text is valid already: one quick pass and a copy.
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        Decoded d = decode_at(bytes, pos);
        if (d.cp)
            out.append(bytes.substr(pos, d.length));
        else
            out.append(REPLACEMENT);
        pos += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::size_t white_space_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    Decoded d = decode_at(text, at);
    return d.cp && is_white_space(*d.cp) ? d.length : 0;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t first = 0;
    while (std::size_t n = white_space_at(text, first)) first += n;
    return trim_end_white_space(text.substr(first));
}

std::string_view trim_end_white_space(std::string_view text) {
    const std::size_t first = 0;
    std::size_t end = text.size();
    while (end > first) {
        // Back to the byte that could start the last character: a White_Space character
        // always begins with a byte that is no continuation byte.
        std::size_t start = end - 1;
        while (start > first && is_continuation(text[start])) --start;
        std::size_t n = white_space_at(text, start);
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return text.substr(first, end - first);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += decode_at(text, at).length;
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < chars && at < text.size(); ++taken) at += decode_at(text, at).length;
    return text.substr(0, at);
}

std::string to_lower(std::string_view text) {
    std::string valid = lossy_utf8(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    std::vector<UChar> source(static_cast<std::size_t>(units) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(source.data(), units + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;

    // "" is the root locale.
    status = U_ZERO_ERROR;
    int32_t lowered_units = u_strToLower(nullptr, 0, source.data(), units, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    std::vector<UChar> lowered(static_cast<std::size_t>(lowered_units) + 1);
    status = U_ZERO_ERROR;
    u_strToLower(lowered.data(), lowered_units + 1, source.data(), units, "", &status);
    if (U_FAILURE(status)) return valid;

    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8(nullptr, 0, &bytes, lowered.data(), lowered_units, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    std::string out(static_cast<std::size_t>(bytes) + 1, '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes + 1, nullptr, lowered.data(), lowered_units, &status);
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

}  // namespace qir::unicode
