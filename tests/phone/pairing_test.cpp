// Pairing against the simulated phone: the four frames with every check, the offers shown
// to the user, their audit entries, and the refusals reported through "relay-refused".
#include "phone/pairing.hpp"

#include "phone/e2e_activation.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/phone_proof.hpp"
#include "phone/relay.hpp"
#include "phone/relay_message.hpp"
#include "phone/relay_pairing.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_phones.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/settings.hpp"
#include "support/db_keys.hpp"
#include "support/phone_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::phone_proof {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Pairing : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        ASSERT_TRUE(audit::drain_deferred(30s));
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('7'));
        ASSERT_TRUE(conn) << conn.error().message;
        db_state = db::manage(*app, std::move(*conn));
        e2e = app->state().manage(std::make_shared<e2e_sessions::E2eReplayState>(std::nullopt, std::nullopt, e2e_sessions::vault_adapter()));
        relay_state = app->state().manage(std::make_shared<relay::RelayState>());
        *relay_state->sender.lock() = test::writer_fn([this](std::string_view text) -> Result<void> {
            std::lock_guard guard(lock);
            frames.emplace_back(text);
            return {};
        });
        app->events().listen([this](const shell::Event& event) {
            if (event.name == "store://change") return;
            std::lock_guard guard(lock);
            events.push_back({event.name, json::parse(event.payload_json)});
            raw.push_back({event.name, event.payload_json});
        });
        lock_pairing_state().offers().clear();
    }
    void TearDown() override {
        lock_pairing_state().offers().clear();
        EXPECT_TRUE(audit::drain_deferred(30s));
        db_state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }

    std::uint64_t now() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count());
    }
    relay::RelayMessage message(std::string type, json payload) {
        relay::RelayMessage m;
        m.type = std::move(type);
        m.payload = std::move(payload);
        m.source_device_id = "phone-device";
        m.source_device_type = "mobile";
        return m;
    }
    void deliver(const std::string& type, json payload) { relay::dispatch_pairing(*app, message(type, std::move(payload))); }

    // The phone's offer payload, with fresh keys unless it keeps its earlier ones.
    json offer(test::PhoneSim& phone, const std::string& device = "phone-1", const std::string& label = "Anna", bool new_keys = true) {
        if (new_keys) phone.call({{"op", "keys"}});
        return phone.call({{"op", "offer"}, {"phone_device_id", device}, {"label", label}})["payload"];
    }
    // The offer delivered and answered: the hello payload the relay carried.
    json offer_and_hello(test::PhoneSim& phone, const std::string& device = "phone-1", bool new_keys = true) {
        deliver("phone_key.offer", offer(phone, device, "Anna", new_keys));
        auto frame = last_frame();
        EXPECT_EQ(frame.value("type", ""), "desktop_key.hello") << frame.dump();
        return frame["payload"];
    }
    // Offer, hello and reveal: the simulator's view of the transcript (sid, pairing_code).
    json paired_up_to_reveal(test::PhoneSim& phone, const std::string& device = "phone-1", bool new_keys = true) {
        auto hello = offer_and_hello(phone, device, new_keys);
        auto revealed = phone.call({{"op", "hello"}, {"payload", hello}});
        deliver("pairing.reveal", revealed["reveal"]);
        return revealed;
    }

    json last_frame() {
        std::lock_guard guard(lock);
        return frames.empty() ? json() : json::parse(frames.back());
    }
    std::size_t frame_count() {
        std::lock_guard guard(lock);
        return frames.size();
    }
    std::vector<std::string> raw_events(const std::string& name) {
        std::lock_guard guard(lock);
        std::vector<std::string> found;
        for (const auto& [event, payload] : raw)
            if (event == name) found.push_back(payload);
        return found;
    }
    std::vector<json> payloads_of(const std::string& name) {
        std::lock_guard guard(lock);
        std::vector<json> found;
        for (const auto& [event, payload] : events)
            if (event == name) found.push_back(payload);
        return found;
    }
    // The reasons reported for refused frames of one type, in order.
    std::vector<std::string> refusals(const std::string& type) {
        std::vector<std::string> reasons;
        for (const auto& p : payloads_of("relay-refused"))
            if (p["message_type"] == type) reasons.push_back(p["reason"]);
        return reasons;
    }
    std::vector<audit::AuditEntry> audit_rows() {
        EXPECT_TRUE(audit::drain_deferred(30s));
        auto conn = db_state->lock();
        return audit::read_chain(conn);
    }
    void trust(const std::string& key, const std::string& label) {
        std::vector<security_settings::PinnedPhone> phones = security_settings::trusted_phones(*app);
        phones.push_back({key, label, "2026-01-01T00:00:00+00:00"});
        ASSERT_TRUE(settings::write_string(*app, "phone_approval_keys", security_settings::phones_json(phones)));
    }
    std::size_t pending_count() {
        auto held = e2e->lock();
        return held->pending_pairings.size();
    }

    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> db_state;
    std::shared_ptr<e2e_sessions::E2eReplayState> e2e;
    std::shared_ptr<relay::RelayState> relay_state;
    std::mutex lock;  // guards frames and events
    std::vector<std::string> frames;
    std::vector<std::pair<std::string, json>> events;
    std::vector<std::pair<std::string, std::string>> raw;
};

TEST_F(Pairing, ANewPhoneOffersRevealsAndConfirmsThenWaitsForTheUser) {
    test::PhoneSim phone;
    auto hello = offer_and_hello(phone);
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(frames.size(), 1u);
        // The frame's keys and the hello's keys in byte order, the hello nested as an object.
        EXPECT_TRUE(frames[0].starts_with(R"({"payload":{"desktop_id":")")) << frames[0];
        EXPECT_TRUE(frames[0].ends_with(R"(,"phone_key_id":")" + hello["phone_key_id"].get<std::string>() +
                                        R"(","v":2},"target_device_id":"phone-1","type":"desktop_key.hello"})"))
            << frames[0];
    }
    EXPECT_EQ(hello["desktop_id"], relay::device_id(*app));
    EXPECT_EQ(hello["identity_public_key"], *e2e_sessions::desktop_identity_public(e2e_sessions::vault_adapter()));
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_TRUE(current_offers(now()).empty()) << "nothing is shown before the reveal";

    auto revealed = phone.call({{"op", "hello"}, {"payload", hello}});
    deliver("pairing.reveal", revealed["reveal"]);
    auto shown = payloads_of("phone-pair-offer");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["pairing_code"], revealed["pairing_code"]) << "both screens show the same code";
    EXPECT_EQ(shown[0]["version"], 2);
    EXPECT_EQ(shown[0]["confirmed"], false);
    EXPECT_EQ(shown[0]["upgrade"], false);
    EXPECT_EQ(shown[0]["label"], "Anna");
    auto offers = current_offers(now());
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].sid, revealed["sid"]);

    deliver("pairing.confirm", phone.call({{"op", "confirm"}})["payload"]);
    EXPECT_EQ(payloads_of("phone-pairing-changed").size(), 1u) << "waiting for the user";
    {
        auto held = e2e->lock();
        EXPECT_TRUE(e2e_sessions::offer_confirmed_by_phone(*held, revealed["sid"].get<std::string>(), now()));
        EXPECT_TRUE(relay::session_targets(*held).empty());
    }
    deliver("pairing.confirm", phone.call({{"op", "confirm"}})["payload"]);
    EXPECT_EQ(refusals("pairing.confirm"), std::vector<std::string>{"bad_confirm"}) << "already confirmed";
    EXPECT_EQ(pending_count(), 1u) << "and the pairing stays";

    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action_type, "phone_pairing");
    EXPECT_EQ(rows[0].target, shown[0]["fingerprint"]);
    EXPECT_EQ(rows[0].detail, "Anna");
    EXPECT_EQ(rows[0].outcome, "offered");
}

TEST_F(Pairing, ATrustedPhoneIsActivatedByItsConfirmation) {
    test::PhoneSim phone;
    auto keys = phone.call({{"op", "keys"}});
    trust(keys["public_key"], "Anna");
    deliver("phone_key.offer", phone.call({{"op", "offer"}, {"phone_device_id", "phone-1"}, {"label", "Anna"}})["payload"]);
    auto revealed = phone.call({{"op", "hello"}, {"payload", last_frame()["payload"]}});
    deliver("pairing.reveal", revealed["reveal"]);
    EXPECT_EQ(payloads_of("phone-pair-offer").at(0)["upgrade"], true);
    deliver("pairing.confirm", phone.call({{"op", "confirm"}})["payload"]);

    EXPECT_EQ(settings::get_string(*app, "e2e_legacy_disabled"), "true");
    std::vector<std::string> sent;
    {
        std::lock_guard guard(lock);
        sent = frames;
    }
    ASSERT_EQ(sent.size(), 3u) << "hello, e2e.ready, e2e.rekey";
    auto ready = phone.call({{"op", "open"}, {"text", sent[1]}});
    EXPECT_EQ(ready["type"], "e2e.ready");
    EXPECT_EQ(ready["plaintext"], R"({"epoch":0})");
    EXPECT_EQ(ready["ctr"], 1);
    auto rekey = phone.call({{"op", "open"}, {"text", sent[2]}});
    EXPECT_EQ(rekey["type"], "e2e.rekey");
    EXPECT_EQ(payloads_of("phone-pairing-changed").size(), 1u);
    // The offer, legacy switched off through the settings guard, the session.
    auto rows = audit_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].outcome, "offered_upgrade");
    EXPECT_EQ(rows[1].target, "e2e_legacy_disabled");
    EXPECT_EQ(rows[2].action_type, "e2e_session");
    EXPECT_EQ(rows[2].target, keys["key_id"]);
    EXPECT_EQ(rows[2].detail, "Anna");
    EXPECT_EQ(rows[2].outcome, "activated");
    EXPECT_EQ(pending_count(), 0u);
}

// Each refused offer names its reason, is logged, and leaves the other phone's pending
// pairing and the stored session as they were.
TEST_F(Pairing, RefusedOffersSayWhyAndTouchNothingElse) {
    test::PhoneSim other;
    offer_and_hello(other, "phone-other");
    {
        auto held = e2e->lock();
        ASSERT_TRUE(e2e_sessions::load_sessions(*held));
        e2e_sessions::StoredSession s;
        s.phone_fp = "FP-KEPT";
        held->sessions->insert_or_assign("0123456789abcdef0123456789abcdef", s);
    }
    test::PhoneSim phone;
    const json good = offer(phone);
    test::PhoneSim twin;
    twin.call({{"op", "keys"}, {"same", true}});
    const json same_keys = twin.call({{"op", "offer"}, {"phone_device_id", "phone-2"}, {"label", "Anna"}})["payload"];
    auto with = [&](const char* key, json value) {
        json p = good;
        p[key] = std::move(value);
        return p;
    };
    struct Case {
        const char* name;
        json payload;
        std::string debug;
        std::string reason;
    };
    const Case cases[] = {
        {"not an object", json::array({1}), R"(Malformed("not an object"))", "bad_version"},
        {"an eighth key", with("extra", 1), R"(Malformed("not the v2 offer schema"))", "bad_version"},
        {"v as 2.0", with("v", 2.0), R"(Malformed("not the v2 offer schema"))", "bad_version"},
        {"v as \"2\"", with("v", "2"), R"(Malformed("not the v2 offer schema"))", "bad_version"},
        {"a key that is a number", with("public_key", 5), R"(Malformed("a field is not a string"))", "bad_version"},
        {"a key off the curve", with("ka_public_key", "AAAA"), R"(Malformed("not a P-256 public key"))", "bad_version"},
        {"one key for both", same_keys, R"(Malformed("the signing and key-agreement keys must differ"))", "bad_version"},
        {"a label with a digit", with("label", "Anna 2"), R"(Malformed("the device id or label is not plain"))", "bad_version"},
        {"a label with a hyphen", with("label", "Anne-Marie"), R"(Malformed("the device id or label is not plain"))", "bad_version"},
        {"a non-ASCII label", with("label", "Ren\xC3\xA9"), R"(Malformed("the device id or label is not plain"))", "bad_version"},
        {"a device id with a space", with("phone_device_id", "phone 1"), R"(Malformed("the device id or label is not plain"))",
         "bad_version"},
        {"an upper-case commitment", with("commit", good["commit"].get<std::string>().substr(0, 63) + "A"),
         R"(Malformed("the commitment is not 64 lowercase hex"))", "bad_version"},
        {"a proof that is not text", with("pop", json::object()), R"(Malformed("a field is not a string"))", "bad_version"},
        {"a proof over another label", with("label", "Anne"), "BadPop", "bad_pop"},
        {"a proof that is not base64", with("pop", "!!"), "BadPop", "bad_pop"},
    };
    for (const Case& c : cases) {
        auto accepted = accept_offer(*app, c.payload, now());
        ASSERT_FALSE(accepted) << c.name;
        EXPECT_EQ(debug_form(accepted.error()), c.debug) << c.name;
        clock->advance(61s);  // one report a minute per reason
        const auto before = refusals("phone_key.offer").size();
        deliver("phone_key.offer", c.payload);
        auto reasons = refusals("phone_key.offer");
        ASSERT_EQ(reasons.size(), before + 1) << c.name;
        EXPECT_EQ(reasons.back(), c.reason) << c.name;
    }
    EXPECT_EQ(frame_count(), 1u) << "only the other phone's hello was sent";
    auto held = e2e->lock();
    ASSERT_EQ(held->pending_pairings.size(), 1u);
    EXPECT_EQ(held->pending_pairings[0].phone_device_id, "phone-other");
    EXPECT_EQ(relay::session_targets(*held), std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
}

TEST_F(Pairing, LegacyOffersWhileTheServerKeyedRelayLives) {
    test::PhoneSim phone;
    auto keys = phone.call({{"op", "keys"}});
    // A label that is not plain is shown as "iPhone", and the proof covers that name.
    deliver("phone_key.offer", phone.call({{"op", "legacy_offer"}, {"label", "iPhone 15"}, {"signed_label", "iPhone"}})["payload"]);
    auto shown = raw_events("phone-pair-offer");
    ASSERT_EQ(shown.size(), 1u);
    const std::string fp = keys["key_id"];
    auto offers = current_offers(now());
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(shown[0], R"({"id":")" + offers[0].id + R"(","fingerprint":")" + fp + R"(","label":"iPhone","received_at":)" +
                            std::to_string(now()) + R"(,"version":1,"pairing_code":null,"upgrade":false,"confirmed":false})");
    EXPECT_EQ(pending_count(), 0u) << "a legacy offer makes no pending pairing";
    EXPECT_EQ(frame_count(), 0u) << "and sends no hello";

    deliver("phone_key.offer", phone.call({{"op", "legacy_offer"}, {"label", "Anna"}, {"signed_label", "Ben"}})["payload"]);
    EXPECT_EQ(refusals("phone_key.offer"), std::vector<std::string>{"bad_pop"});

    // From a phone already trusted: dropped with only a log line.
    trust(keys["public_key"], "Anna");
    clock->advance(61s);
    auto again = phone.call({{"op", "legacy_offer"}, {"label", "Anna"}, {"signed_label", "Anna"}})["payload"];
    EXPECT_EQ(debug_form(accept_offer(*app, again, now()).error()), R"(Malformed("already paired"))");
    deliver("phone_key.offer", again);
    EXPECT_EQ(refusals("phone_key.offer").size(), 1u);

    ASSERT_TRUE(settings::write_string(*app, "e2e_legacy_disabled", "true"));
    deliver("phone_key.offer", again);
    EXPECT_EQ(refusals("phone_key.offer"), (std::vector<std::string>{"bad_pop", "legacy_refused"}));
}

TEST_F(Pairing, ReplacedAndCappedPendingPairingsCannotBeRevealed) {
    // A second offer from the same phone replaces the first: the first hello's nonce is stale.
    test::PhoneSim phone;
    auto first_hello = offer_and_hello(phone);
    deliver("phone_key.offer", offer(phone, "phone-1", "Anna", false));
    EXPECT_EQ(pending_count(), 1u);
    auto stale = phone.call({{"op", "hello"}, {"payload", first_hello}});
    deliver("pairing.reveal", stale["reveal"]);
    EXPECT_EQ(refusals("pairing.reveal"), std::vector<std::string>{"bad_reveal"});

    // Five phones in turn: the first one's pairing is pushed out.
    std::vector<std::unique_ptr<test::PhoneSim>> phones;
    std::vector<json> hellos;
    for (int i = 0; i < 5; ++i) {
        phones.push_back(std::make_unique<test::PhoneSim>());
        hellos.push_back(offer_and_hello(*phones.back(), "phone-" + std::to_string(10 + i)));
    }
    EXPECT_EQ(pending_count(), 4u);
    clock->advance(61s);
    deliver("pairing.reveal", phones[0]->call({{"op", "hello"}, {"payload", hellos[0]}})["reveal"]);
    EXPECT_EQ(refusals("pairing.reveal").size(), 2u);
    deliver("pairing.reveal", phones[4]->call({{"op", "hello"}, {"payload", hellos[4]}})["reveal"]);
    EXPECT_EQ(payloads_of("phone-pair-offer").size(), 1u) << "the latest phone still reveals";
}

TEST_F(Pairing, RefusedRevealsAndConfirmations) {
    test::PhoneSim phone;
    auto hello = offer_and_hello(phone);
    auto good = phone.call({{"op", "hello"}, {"payload", hello}});
    auto reveal_with = [&](const char* key, json value) {
        json r = good["reveal"];
        r[key] = std::move(value);
        return r;
    };
    const std::pair<const char*, json> bad_reveals[] = {
        {"an extra key", reveal_with("x", 1)},
        {"v as text", reveal_with("v", "2")},
        {"an unknown key id", reveal_with("key_id", "0000-0000-0000-0000-0000")},
        {"an upper-case nonce", reveal_with("phone_nonce", std::string(64, 'A'))},
        {"a nonce that is not the committed one", reveal_with("phone_nonce", std::string(64, 'a'))},
    };
    for (const auto& [name, reveal] : bad_reveals) {
        clock->advance(61s);
        auto outcome = e2e_sessions::handle_pairing_reveal(*app, reveal, now());
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(e2e_sessions::debug_form(outcome.error()), "BadReveal") << name;
    }
    // The mismatched nonce removed the pending pairing: the right reveal now fails too.
    EXPECT_EQ(pending_count(), 0u);
    deliver("pairing.reveal", good["reveal"]);
    EXPECT_EQ(refusals("pairing.reveal"), std::vector<std::string>{"bad_reveal"});

    // Confirmations: bad schema and unknown sid leave the pairing; a wrong signature removes it.
    test::PhoneSim second;
    paired_up_to_reveal(second, "phone-2");
    const std::pair<const char*, json> bad_confirms[] = {
        {"an extra key", [&] { auto c = second.call({{"op", "confirm"}})["payload"]; c["x"] = 1; return c; }()},
        {"an unknown sid", second.call({{"op", "confirm"}, {"sid", std::string(32, 'f')}})["payload"]},
        {"another key id", [&] { auto c = second.call({{"op", "confirm"}})["payload"]; c["key_id"] = "0000-0000-0000-0000-0000"; return c; }()},
    };
    for (const auto& [name, confirm] : bad_confirms) {
        auto outcome = e2e_sessions::handle_pairing_confirm(e2e.get(), confirm, {}, now());
        EXPECT_EQ(outcome.kind, e2e_sessions::ConfirmOutcome::Kind::Error) << name;
        EXPECT_EQ(e2e_sessions::reason_code(outcome.error), "bad_confirm") << name;
    }
    EXPECT_EQ(pending_count(), 0u) << "the key id mismatch removed the pairing";

    test::PhoneSim third;
    paired_up_to_reveal(third, "phone-3");
    clock->advance(61s);
    deliver("pairing.confirm", third.call({{"op", "confirm"}, {"wrong_key", true}})["payload"]);
    EXPECT_EQ(refusals("pairing.confirm"), std::vector<std::string>{"bad_confirm"});
    EXPECT_EQ(pending_count(), 0u) << "a bad signature ends the pairing: the phone starts again";
}

TEST_F(Pairing, AnActivationThatFailsIsRefusedAndLeavesTheOtherPhonesAlone) {
    test::PhoneSim other;
    offer_and_hello(other, "phone-other");
    test::PhoneSim phone;
    auto keys = phone.call({{"op", "keys"}});
    trust(keys["public_key"], "Anna");
    paired_up_to_reveal(phone, "phone-1", false);
    EXPECT_EQ(pending_count(), 2u);
    fail_vault_writes("the keychain is locked");
    deliver("pairing.confirm", phone.call({{"op", "confirm"}})["payload"]);
    fail_vault_writes(std::nullopt);
    EXPECT_EQ(refusals("pairing.confirm"), std::vector<std::string>{"failed"});
    EXPECT_TRUE(payloads_of("phone-pairing-changed").empty());
    auto held = e2e->lock();
    ASSERT_EQ(held->pending_pairings.size(), 1u) << "the activation took its own pairing out";
    EXPECT_EQ(held->pending_pairings[0].phone_device_id, "phone-other");
}

TEST_F(Pairing, WithoutTheEndToEndStateNothingIsKept) {
    test::PhoneSim phone;
    auto payload = offer(phone);
    shell::App bare(shell::Paths{data, dir.path() / "logs"});
    auto bare_relay = bare.state().manage(std::make_shared<relay::RelayState>());
    std::vector<std::string> reasons;
    bare.events().listen([&](const shell::Event& event) {
        if (event.name == "relay-refused") reasons.push_back(json::parse(event.payload_json)["reason"]);
    });
    relay::dispatch_pairing(bare, message("phone_key.offer", payload));
    relay::dispatch_pairing(bare, message("pairing.reveal", json{{"v", 2}}));
    relay::dispatch_pairing(bare, message("pairing.confirm", json{{"v", 2}}));
    EXPECT_EQ(reasons, (std::vector<std::string>{"no_session", "failed", "no_session"}));
    EXPECT_EQ(debug_form(accept_offer(bare, payload, now()).error()), R"(Unavailable("end-to-end state unavailable"))");
}

TEST_F(Pairing, AHelloThatCannotBeSentLeavesThePendingPairing) {
    {
        relay_state->sender.lock()->reset();
    }
    test::PhoneSim phone;
    deliver("phone_key.offer", offer(phone));
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_TRUE(refusals("phone_key.offer").empty());
}

TEST_F(Pairing, OffersAreAuditedAtMostFiveTimesAMinute) {
    clock->advance(std::chrono::hours(24 * 30));  // clear of the times other tests left
    std::vector<std::unique_ptr<test::PhoneSim>> phones;
    for (int i = 0; i < 6; ++i) {
        phones.push_back(std::make_unique<test::PhoneSim>());
        paired_up_to_reveal(*phones.back(), "phone-" + std::to_string(i));
    }
    // The same phone again while its offer is listed writes nothing either.
    paired_up_to_reveal(*phones[5], "phone-5", false);
    paired_up_to_reveal(*phones[5], "phone-5", false);
    EXPECT_EQ(payloads_of("phone-pair-offer").size(), 8u) << "every offer is shown";
    EXPECT_EQ(audit_rows().size(), 5u);
    clock->advance(60s);
    lock_pairing_state().offers().clear();
    paired_up_to_reveal(*phones[0], "phone-0", false);
    EXPECT_EQ(audit_rows().size(), 6u) << "a minute later the limit has room again";
}

TEST_F(Pairing, OffersAreListedForSixHundredSeconds) {
    test::PhoneSim phone;
    paired_up_to_reveal(phone);
    clock->advance(600s);
    EXPECT_EQ(current_offers(now()).size(), 1u);
    clock->advance(1s);
    EXPECT_TRUE(current_offers(now()).empty());
}

}  // namespace
}  // namespace qir::phone_proof
