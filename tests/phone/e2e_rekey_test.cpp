// This computer's identity key, the activation of a confirmed pairing, and the re-key
// exchange with the rule that decides when a session is due.
#include "phone/e2e_activation.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/protocol_labels.hpp"
#include "phone/session_fixture.hpp"

#include "core/encoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::e2e_sessions {
namespace {

using test::SID_A;
using test::SID_B;

// Order n of P-256, as 64 hex digits.
constexpr const char* ORDER = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

class Identity : public test::SessionFixture {};

TEST_F(Identity, MadeOnceAndKept) {
    auto first = desktop_identity(vault.adapter());
    ASSERT_TRUE(first) << first.error();
    const std::string stored = vault.items.at("e2e.desktop_identity");
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored, encoding::hex_encode(*first));
    auto second = desktop_identity(vault.adapter());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(vault.writes, 1);
    EXPECT_EQ(desktop_identity_public(vault.adapter())->size(), 88u);
}

TEST_F(Identity, StoredFormsAreReadOrRefusedButNeverReplaced) {
    struct Case {
        std::string stored;
        bool readable;
    };
    const Case cases[] = {
        {std::string(63, '0') + "1", true},
        {"  " + std::string(62, 'A') + "0b\n", true},       // either case, white space around
        {std::string(48, '0') + "7", false},                // odd length
        {std::string(48, '1'), true},                       // 24 bytes: leading zeros implied
        {std::string(46, '1'), false},                      // 23 bytes
        {std::string(66, '1'), false},                      // 33 bytes
        {std::string(64, '0'), false},                      // zero
        {ORDER, false},                                     // n itself
        {"not hex at all", false},
    };
    for (const Case& c : cases) {
        vault.items["e2e.desktop_identity"] = c.stored;
        auto key = desktop_identity(vault.adapter());
        EXPECT_EQ(key.has_value(), c.readable) << c.stored;
        if (!key) {
            EXPECT_EQ(key.error(),
                      "End-to-end encryption is unavailable: this computer's identity key is unreadable. It is never replaced "
                      "silently; pair your phone again after repairing the keychain.");
        }
        EXPECT_EQ(vault.items["e2e.desktop_identity"], c.stored) << "never overwritten";
    }
    vault.read_error = "locked";
    EXPECT_EQ(desktop_identity(vault.adapter()).error(),
              "End-to-end encryption is unavailable: the keychain could not be read (locked).");
}

// A pairing revealed and confirmed on both sides, with the phone's key-agreement key.
struct Pairing {
    PendingPairing pending;
    Key32 phone_ka;
};

Pairing confirmed_pairing(const std::string& sid, const std::string& key_id) {
    Pairing p;
    p.phone_ka = *phone_crypto::generate_scalar();
    p.pending.key_id = key_id;
    p.pending.phone_device_id = "phone-new";
    p.pending.label = "Anna";
    p.pending.desktop_id = "desk";
    p.pending.phone_ka_point = *phone_crypto::public_point(p.phone_ka);
    Key32 digest;
    EXPECT_TRUE(phone_crypto::random_bytes(digest));
    p.pending.revealed = PendingPairing::Revealed{sid, digest};
    p.pending.trusted = p.pending.phone_confirmed = true;
    return p;
}

// The epoch-0 root key as the phone derives it.
Key32 phone_root(const Pairing& p, const VaultAdapter& vault) {
    auto desktop = phone_crypto::read_public_key(*desktop_identity_public(vault));
    auto shared = phone_crypto::ecdh(p.phone_ka, *desktop);
    return hkdf_sha256(p.pending.revealed->digest, *shared,
                       std::string(protocol_labels::E2E) + " root\nsid=" + p.pending.revealed->sid + "\nepoch=0");
}

class Activation : public test::SessionFixture {};

TEST_F(Activation, StartsAtEpochZeroAndReplacesThePhonesOldSession) {
    add_session(SID_B, "FP-A", 3);  // the same phone, paired before
    state->lock()->replay.sessions[SID_B].sent_in_epoch = 9;
    auto pairing = confirmed_pairing(SID_A, "FP-A");
    auto held = state->lock();
    held->pending_pairings = {PendingPairing{}, pairing.pending};
    held->pending_pairings[0].key_id = "FP-OTHER";
    held->pending_rekeys[SID_B] = PendingRekey{"eph", {}, now(), 4};

    auto record = activate_paired_session(*held, 1, now());
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->sid, SID_A);
    EXPECT_EQ(record->key_id, "FP-A");
    EXPECT_EQ(record->label, "Anna");
    EXPECT_EQ(record->replaced, std::vector<std::string>{SID_B});
    ASSERT_EQ(held->pending_pairings.size(), 1u) << "the activated pairing is taken out";
    EXPECT_EQ(held->pending_pairings[0].key_id, "FP-OTHER");

    // The old session is gone everywhere; the new one is stored with its index.
    EXPECT_FALSE(vault.items.contains(std::string("e2e.session.") + SID_B));
    EXPECT_EQ(vault.items.at("e2e.sessions"), std::string("[\"") + SID_A + "\"]");
    EXPECT_FALSE(held->replay.sessions.contains(SID_B));
    EXPECT_FALSE(held->pending_rekeys.contains(SID_B));
    auto stored = nlohmann::json::parse(vault.items.at(std::string("e2e.session.") + SID_A));
    EXPECT_EQ(stored["epoch"], 0);
    EXPECT_EQ(stored["prev_epoch"], nullptr);
    EXPECT_EQ(stored["activated_at"], now());
    EXPECT_EQ(stored["phone_device_id"], "phone-new");

    // "e2e.ready" carries epoch 0 at counter 1; the first re-key follows at counter 2.
    const Key32 rk = phone_root(pairing, vault.adapter());
    EXPECT_EQ(encoding::hex_encode(rk), stored["rk"].get<std::string>()) << "both sides agree on the root key";
    auto ready = e2e::parse_envelope(record->ready.envelope);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->header.ctr, 1u);
    EXPECT_EQ(ready->header.ep, 0u);
    EXPECT_EQ(ready->header.ty, "e2e.ready");
    EXPECT_EQ(phone_open(rk, record->ready.envelope), R"({"epoch":0})");
    ASSERT_TRUE(record->first_rekey);
    EXPECT_EQ(e2e::parse_envelope(record->first_rekey->envelope)->header.ctr, 2u);
    auto rekey = nlohmann::json::parse(*phone_open(rk, record->first_rekey->envelope));
    EXPECT_EQ(rekey["epoch"], 1);
    EXPECT_EQ(held->pending_rekeys.at(SID_A).desktop_eph, rekey["desktop_eph"]);
    const auto& replay = held->replay.sessions.at(SID_A);
    EXPECT_EQ(replay.send, (std::map<std::string, std::uint64_t>{{"0.job", 1}, {"0.relay", 3}}));
    EXPECT_EQ(replay.recv.size(), 2u);
}

TEST_F(Activation, RefusesWhatCannotBecomeASession) {
    add_session(SID_A, "FP-A");
    auto held = state->lock();
    auto unrevealed = confirmed_pairing(SID_B, "FP-B");
    unrevealed.pending.revealed.reset();
    held->pending_pairings = {unrevealed.pending};
    EXPECT_EQ(activate_paired_session(*held, 0, now()).error(), "The pairing was not revealed.");
    EXPECT_TRUE(held->pending_pairings.empty());

    held->pending_pairings = {confirmed_pairing(SID_A, "FP-A").pending};
    EXPECT_EQ(activate_paired_session(*held, 0, now()).error(), "That end-to-end session is already active.");

    vault.write_error = "keychain locked";
    held->pending_pairings = {confirmed_pairing(SID_B, "FP-B").pending};
    EXPECT_EQ(activate_paired_session(*held, 0, now()).error(), "keychain locked");
    EXPECT_FALSE(vault.items.contains(std::string("e2e.session.") + SID_B));
}

class ReKey : public test::SessionFixture {
protected:
    // The phone's answer to a sealed "e2e.rekey" of the session whose root key is `rk`.
    struct Answer {
        nlohmann::json ack;
        Key32 new_rk;
    };
    Answer answer(const SealedMessage& rekey, const Key32& rk, const std::string& sid) {
        auto plain = nlohmann::json::parse(*phone_open(rk, rekey.envelope));
        auto eph = *phone_crypto::generate_scalar();
        const std::string phone_eph = phone_crypto::public_key_text(*phone_crypto::public_point(eph));
        const std::string desktop_eph = plain["desktop_eph"];
        const std::uint32_t epoch = plain["epoch"];
        auto shared = phone_crypto::ecdh(eph, *phone_crypto::read_public_key(desktop_eph));
        Answer a;
        a.new_rk = hkdf_sha256(rk, *shared,
                               std::string(protocol_labels::E2E) + " rekey\nsid=" + sid + "\nepoch=" + std::to_string(epoch) +
                                   "\ndesktop_eph=" + desktop_eph + "\nphone_eph=" + phone_eph);
        a.ack = {{"epoch", epoch}, {"desktop_eph", desktop_eph}, {"phone_eph", phone_eph}};
        return a;
    }
    SealedMessage start(const std::string& sid) {
        auto held = state->lock();
        auto sealed = start_rekey(*held, sid, now());
        EXPECT_TRUE(sealed) << sealed.error();
        return *sealed;
    }
    RekeyAck acknowledge(const std::string& sid, const nlohmann::json& ack) {
        auto held = state->lock();
        return handle_rekey_ack(*held, sid, ack, now());
    }
};

TEST_F(ReKey, ToEpochNineKeepsOnlyThePreviousEpoch) {
    add_session(SID_A, "FP-A", 8);
    auto& replay = state->lock()->replay.sessions[SID_A];
    replay.recv["7.relay"] = fresh_window();
    replay.recv["7.job"] = fresh_window();
    replay.recv["junk"] = fresh_window();
    replay.prompts["7.4"] = "job-old";
    replay.prompts["8.2"] = "job-kept";
    replay.send["7.relay"] = 90;
    replay.sent_in_epoch = 77;

    auto rekey = start(SID_A);
    auto a = answer(rekey, root_of(8), SID_A);
    clock->advance(std::chrono::seconds(30));
    auto done = acknowledge(SID_A, a.ack);
    ASSERT_EQ(done.kind, RekeyAck::Kind::Ready) << done.error;
    EXPECT_EQ(phone_open(a.new_rk, done.ready->envelope), R"({"epoch":9})");
    EXPECT_EQ(e2e::parse_envelope(done.ready->envelope)->header.ep, 9u);

    auto file = parse_replay_file(test::read_file(replay_path));
    ASSERT_TRUE(file) << file.error();
    const auto& after = file->sessions.at(SID_A);
    std::vector<std::string> recv;
    for (const auto& [key, window] : after.recv) recv.push_back(key);
    EXPECT_EQ(recv, (std::vector<std::string>{"8.job", "8.relay", "9.job", "9.relay"}));
    EXPECT_EQ(after.send, (std::map<std::string, std::uint64_t>{{"9.job", 1}, {"9.relay", 2}})) << "the ready drew 9.relay = 1";
    EXPECT_EQ(after.prompts, (std::map<std::string, std::string>{{"8.2", "job-kept"}}));
    EXPECT_EQ(after.sent_in_epoch, 1u);

    auto stored = nlohmann::json::parse(vault.items.at(std::string("e2e.session.") + SID_A));
    EXPECT_EQ(stored["epoch"], 9);
    EXPECT_EQ(stored["prev_epoch"], 8);
    EXPECT_EQ(stored["prev_rk"], encoding::hex_encode(root_of(8)));
    EXPECT_EQ(stored["rk"], encoding::hex_encode(a.new_rk));
    EXPECT_EQ(stored["rotated_at"], now());
    EXPECT_FALSE(state->lock()->pending_rekeys.contains(SID_A));

    // The same acknowledgement again finds no pending re-key.
    EXPECT_EQ(acknowledge(SID_A, a.ack).kind, RekeyAck::Kind::Ignored);
}

TEST_F(ReKey, AcknowledgementsThatDoNotMatchAreIgnoredOrRefused) {
    add_session(SID_A, "FP-A", 2);
    auto a = answer(start(SID_A), root_of(2), SID_A);
    std::string other_eph = a.ack["desktop_eph"];
    other_eph[10] = other_eph[10] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        nlohmann::json ack;
        RekeyAck::Kind kind;
    };
    auto changed = [&](const char* key, nlohmann::json value) {
        auto ack = a.ack;
        ack[key] = std::move(value);
        return ack;
    };
    const Case cases[] = {
        {"desktop_eph one character off", changed("desktop_eph", other_eph), RekeyAck::Kind::Ignored},
        {"two epochs ahead", changed("epoch", 4), RekeyAck::Kind::Ignored},
        {"epoch as text", changed("epoch", "3"), RekeyAck::Kind::Failed},
        {"epoch above 32 bits", changed("epoch", 4294967296ull), RekeyAck::Kind::Failed},
        {"phone_eph not a key", changed("phone_eph", "AAAA"), RekeyAck::Kind::Failed},
        {"not an object", nlohmann::json::array(), RekeyAck::Kind::Failed},
    };
    for (const Case& c : cases) {
        auto outcome = acknowledge(SID_A, c.ack);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        if (c.kind == RekeyAck::Kind::Failed) {
            EXPECT_EQ(outcome.error, "Malformed re-key acknowledgement.") << c.name;
        }
        EXPECT_TRUE(state->lock()->pending_rekeys.contains(SID_A)) << c.name << ": the pending re-key stays";
    }
    EXPECT_EQ(acknowledge(SID_A, a.ack).kind, RekeyAck::Kind::Ready);
}

TEST_F(ReKey, AnExhaustedEpochCannotStartAndANewStartReplacesThePending) {
    add_session(SID_A, "FP-A", 1);
    {
        auto held = state->lock();
        held->sessions->at(SID_A).epoch = UINT32_MAX;
        EXPECT_EQ(start_rekey(*held, SID_A, now()).error(), "The epoch counter is exhausted.");
        EXPECT_EQ(start_rekey(*held, SID_B, now()).error(), "No end-to-end session for that phone.");
        held->sessions->at(SID_A).epoch = 1;
    }
    auto first = answer(start(SID_A), root_of(1), SID_A);
    auto second = answer(start(SID_A), root_of(1), SID_A);
    EXPECT_EQ(acknowledge(SID_A, first.ack).kind, RekeyAck::Kind::Ignored) << "the first start was replaced";
    EXPECT_EQ(acknowledge(SID_A, second.ack).kind, RekeyAck::Kind::Ready);
}

TEST_F(ReKey, WhenASessionIsDue) {
    add_session(SID_A, "FP-A", 3);
    auto due = [&] {
        auto held = state->lock();
        return rekey_due(*held, SID_A, now());
    };
    auto& replay = state->lock()->replay.sessions[SID_A];
    clock->advance(std::chrono::hours(1));
    replay.sent_in_epoch = REKEY_MESSAGE_LIMIT - 1;
    EXPECT_FALSE(due()) << "epoch 3, an hour old, with its window, below 2^20 sent";
    replay.sent_in_epoch = REKEY_MESSAGE_LIMIT;
    EXPECT_TRUE(due()) << "2^20 sealed";
    replay.sent_in_epoch = 0;
    auto window = replay.recv["3.relay"];
    replay.recv.erase("3.relay");
    EXPECT_TRUE(due()) << "its relay window was lost";
    replay.recv["3.relay"] = window;
    clock->advance(std::chrono::seconds(REKEY_INTERVAL_SECS) - std::chrono::hours(1) - std::chrono::seconds(1));
    EXPECT_FALSE(due()) << "one second before seven days";
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(due()) << "seven days";

    // A pending re-key holds off a new one for 600 seconds.
    state->lock()->pending_rekeys[SID_A] = PendingRekey{"eph", {}, now() - 599, 4};
    EXPECT_FALSE(due());
    state->lock()->pending_rekeys[SID_A].started_at = now() - 600;
    EXPECT_TRUE(due());

    add_session(SID_B, "FP-B", 0);
    auto held = state->lock();
    EXPECT_TRUE(rekey_due(*held, SID_B, now())) << "epoch 0 is always due";
}

}  // namespace
}  // namespace qir::e2e_sessions
