#pragma once
// Bytes as text: lowercase hexadecimal and standard base64 (RFC 4648 alphabet, padded).
// Every decoder is strict, so each byte string has exactly one accepted spelling and a
// changed character is always noticed.
#include "core/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qir::encoding {

// Two lowercase hexadecimal digits a byte.
std::string hex_encode(std::span<const unsigned char> bytes);
std::string hex_encode(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1.
int hex_digit(char c);
// Hexadecimal of either case into `out`, which takes half as many bytes as `text` has
// characters. False for any other length or a character that is no digit; `out` may then
// hold part of the bytes, which a caller holding a secret wipes.
bool hex_decode_into(std::string_view text, std::span<unsigned char> out);

std::string base64_encode(std::span<const unsigned char> bytes);
// The same appended to `out`.
void base64_append(std::string& out, std::span<const unsigned char> bytes);
// Standard base64 with the padding required and no stray bits in the last symbol. Fails
// with what is wrong and where ("invalid symbol 'x' at offset 3").
Result<std::string> base64_decode(std::string_view text);
// The same into `out`, which has room for text.size() / 4 * 3 bytes: the bytes written, or
// nothing for any text base64_decode refuses (whose reason it gives).
std::optional<std::size_t> base64_decode_into(std::string_view text, unsigned char* out);

// One byte as error texts show it: a printable ASCII character in single quotes, anything
// else as "byte 0x..".
std::string describe_byte(char c);

}  // namespace qir::encoding
