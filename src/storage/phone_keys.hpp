#pragma once
// Phone identity keys as the trusted-phone list stores them: the fingerprint that the user
// compares on both screens and the rule for a label that can be shown in full. The
// protected-settings guard judges changes to the list with these, as the phone link does.
#include "core/phone_crypto.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qir::phone_keys {

// The first 10 bytes of SHA-256 over the 65 point bytes, as upper-case hex in five groups
// of four joined by "-".
std::string fingerprint(const phone_crypto::Point& key);

// The fingerprint of a phone's public key (standard padded base64 of an uncompressed P-256
// point, surrounding white space ignored). Nothing when the text is not such a key
// (non-canonical base64, wrong length or prefix, or a point off the curve).
std::optional<std::string> key_fingerprint(std::string_view public_key);

// 20 hexadecimal digits in upper case, in five groups of four joined by "-".
std::string grouped_hex(std::string hex);

// A label that can be shown in full: 1 to 40 characters, no surrounding space, and only
// ASCII letters, spaces and apostrophes.
bool is_plain_label(std::string_view label);

}  // namespace qir::phone_keys
