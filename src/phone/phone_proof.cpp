#include "phone/phone_proof.hpp"

#include "core/encoding.hpp"
#include "core/unicode.hpp"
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

Locked<std::vector<PairingOffer>> PAIRING_OFFERS;

template <class Item>
void drop_expired(std::vector<Item>& items, std::uint64_t now) {
    std::erase_if(items, [now](const Item& item) {
        // Kept while received_at + 600 >= now; a time near the top of the range never wraps.
        return item.received_at <= UINT64_MAX - OFFER_LIFETIME_SECS && item.received_at + OFFER_LIFETIME_SECS < now;
    });
}

}  // namespace

std::optional<std::string> key_fingerprint(std::string_view public_key) {
    auto bytes = encoding::base64_decode(unicode::trim_white_space(public_key));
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

PairingStateGuard lock_pairing_state() { return PairingStateGuard(PAIRING_OFFERS.lock()); }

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
