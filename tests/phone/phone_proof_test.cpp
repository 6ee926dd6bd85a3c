#include "phone/phone_proof.hpp"

#include "phone/e2e_sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::phone_proof {
namespace {

// The P-256 base point in its uncompressed form, base64; fingerprint computed independently
// (SHA-256 with Python's hashlib).
constexpr const char* BASE_POINT = "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";
constexpr const char* BASE_POINT_FP = "698B-EA63-DC44-A344-663F";

PairingOffer offer(std::string id, std::uint64_t received_at) {
    PairingOffer o;
    o.id = std::move(id);
    o.fingerprint = BASE_POINT_FP;
    o.public_key = BASE_POINT;
    o.label = "Anna";
    o.received_at = received_at;
    return o;
}

TEST(PhoneProof, OffersLiveSixHundredSeconds) {
    {
        auto guard = lock_pairing_state();
        guard.offers() = {offer("old", 1000), offer("edge", 1400), offer("new", 2000)};
    }
    // At 2000 an offer from 1400 is exactly 600 s old and stays; the one from 1000 is gone.
    auto at_2000 = current_offers(2000);
    ASSERT_EQ(at_2000.size(), 2u);
    EXPECT_EQ(at_2000[0].id, "edge");
    EXPECT_EQ(at_2000[1].id, "new");
    auto at_2001 = current_offers(2001);
    ASSERT_EQ(at_2001.size(), 1u);
    EXPECT_EQ(at_2001[0].id, "new");
    EXPECT_EQ(lock_pairing_state().offers().size(), 1u) << "expired offers leave the list itself";
    lock_pairing_state().offers().clear();

    // The pending pairings of the end-to-end state follow the same rule.
    std::vector<e2e_sessions::PendingPairing> pending(3);
    pending[0].received_at = 100;
    pending[1].received_at = 50;
    pending[2].received_at = UINT64_MAX;
    prune_offers(pending, 700);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].received_at, 100u);
    EXPECT_EQ(pending[1].received_at, UINT64_MAX);
}

TEST(PhoneProof, OfferViewShowsNeitherKeyNorSession) {
    PairingOffer legacy = offer("id-1", 1234);
    legacy.version = 1;
    EXPECT_EQ(ser_pairing_offer_view(legacy).dump(),
              R"({"id":"id-1","fingerprint":"698B-EA63-DC44-A344-663F","label":"Anna","received_at":1234,)"
              R"("version":1,"pairing_code":null,"upgrade":false,"confirmed":false})");

    PairingOffer v2 = offer("id-2", 99);
    v2.pairing_code = "0000-1111-2222-3333-4444";
    v2.sid = "00112233445566778899aabbccddeeff";
    v2.upgrade = true;
    v2.confirmed = true;
    const std::string view = ser_pairing_offer_view(v2).dump();
    EXPECT_EQ(view, R"({"id":"id-2","fingerprint":"698B-EA63-DC44-A344-663F","label":"Anna","received_at":99,)"
                    R"("version":2,"pairing_code":"0000-1111-2222-3333-4444","upgrade":true,"confirmed":true})");
}

}  // namespace
}  // namespace qir::phone_proof
