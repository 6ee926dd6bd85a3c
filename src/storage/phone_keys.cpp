#include "storage/phone_keys.hpp"

#include "core/util.hpp"

#include <algorithm>
#include <cctype>

namespace qir::phone_keys {

std::string grouped_hex(std::string hex) {
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4);
}

std::string fingerprint(const phone_crypto::Point& key) {
    return grouped_hex(util::sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())).substr(0, 20));
}

std::optional<std::string> key_fingerprint(std::string_view public_key) {
    auto point = phone_crypto::read_public_key(public_key);
    if (!point) return std::nullopt;
    return fingerprint(*point);
}

bool is_plain_label(std::string_view label) {
    if (label.empty() || label.size() > 40) return false;
    if (label.front() == ' ' || label.back() == ' ') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '\'';
    });
}

}  // namespace qir::phone_keys
