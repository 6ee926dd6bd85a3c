#include "phone/phone_proof.hpp"

#include "core/util.hpp"
#include "phone/e2e_sessions.hpp"

#include <nlohmann/json.hpp>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace qir::phone_proof {
namespace {

// Unicode White_Space, the set the phone side trims with.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the UTF-8 sequence at `at` and its value; nothing when it is malformed.
std::optional<std::pair<char32_t, std::size_t>> scalar_at(std::string_view text, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
    std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (b(i) & 0x3F);
    }
    return std::pair<char32_t, std::size_t>{value, length};
}

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text) {
    std::size_t first = text.size(), end = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto scalar = scalar_at(text, at);
        std::size_t length = scalar ? scalar->second : 1;
        if (!scalar || !is_white_space(scalar->first)) {
            first = std::min(first, at);
            end = at + length;
        }
        at += length;
    }
    return first >= end ? std::string_view{} : text.substr(first, end - first);
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with canonical "=" padding and no stray bits; nothing for anything else.
std::optional<std::string> decode_base64_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int pad = 0;
        if (last && text[at + 3] == '=') pad = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            int v = 0;
            if (i < 4 - pad) {
                v = base64_value(text[at + i]);
                if (v < 0) return std::nullopt;
            }
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
        }
        // The bits that padding leaves over must be zero, so each byte string has one encoding.
        if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return std::nullopt;
        out.push_back(static_cast<char>(bits >> 16));
        if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
    }
    return out;
}

bool is_p256_point(const std::string& bytes) {
    if (bytes.size() != 65 || static_cast<unsigned char>(bytes[0]) != 0x04) return false;
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1),
                                                              EC_GROUP_free);
    if (!group) return false;
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> point(EC_POINT_new(group.get()), EC_POINT_free);
    if (!point) return false;
    if (EC_POINT_oct2point(group.get(), point.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           nullptr) != 1)
        return false;
    return EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1 && !EC_POINT_is_at_infinity(group.get(), point.get());
}

std::mutex PAIRING_LOCK;  // guards PAIRING_OFFERS
std::vector<PairingOffer> PAIRING_OFFERS;

template <class Item>
void drop_expired(std::vector<Item>& items, std::uint64_t now) {
    std::erase_if(items, [now](const Item& item) {
        // Kept while received_at + 600 >= now; a time near the top of the range never wraps.
        return item.received_at <= UINT64_MAX - OFFER_LIFETIME_SECS && item.received_at + OFFER_LIFETIME_SECS < now;
    });
}

}  // namespace

std::optional<std::string> key_fingerprint(std::string_view public_key) {
    auto bytes = decode_base64_strict(trim_white_space(public_key));
    if (!bytes || !is_p256_point(*bytes)) return std::nullopt;
    std::string hex = util::sha256_hex(*bytes).substr(0, 20);
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4);
}

bool is_plain_label(std::string_view label) {
    if (label.empty() || label.size() > 40) return false;
    if (label.front() == ' ' || label.back() == ' ') return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '\'';
    });
}

PairingStateGuard lock_pairing_state() { return PairingStateGuard(std::unique_lock(PAIRING_LOCK), &PAIRING_OFFERS); }

void prune_offers(std::vector<PairingOffer>& offers, std::uint64_t now) { drop_expired(offers, now); }

void prune_offers(std::vector<e2e_sessions::PendingPairing>& pending, std::uint64_t now) { drop_expired(pending, now); }

std::vector<PairingOffer> current_offers(std::uint64_t now) {
    auto guard = lock_pairing_state();
    prune_offers(guard.offers(), now);
    return guard.offers();
}

nlohmann::ordered_json ser_pairing_offer_view(const PairingOffer& offer) {
    nlohmann::ordered_json view;
    view["id"] = offer.id;
    view["fingerprint"] = offer.fingerprint;
    view["label"] = offer.label;
    view["received_at"] = offer.received_at;
    view["version"] = offer.version;
    view["pairing_code"] = offer.pairing_code ? nlohmann::ordered_json(*offer.pairing_code) : nlohmann::ordered_json();
    view["upgrade"] = offer.upgrade;
    view["confirmed"] = offer.confirmed;
    return view;
}

}  // namespace qir::phone_proof
