// What the dispatch does with each inbound frame: which frames are trusted and how they are
// opened, what reaches the interface, and the phone's answers to approval requests with the
// checks they must pass. Frames are sealed as the phone seals them; what this computer sends
// back is captured at the socket writer.
#include "phone/relay_dispatch.hpp"

#include "core/encoding.hpp"
#include "phone/phone_push.hpp"
#include "phone/phone_requests.hpp"
#include "phone/relay.hpp"
#include "phone/session_fixture.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/phone_peers.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"
#include "update/app_update.hpp"
#include "work/task_world.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::SID_A;
using test::SID_B;

class Dispatch : public test::SessionFixture {
protected:
    void SetUp() override {
        test::SessionFixture::SetUp();
        test::install_memory_vault();
        app.state().manage(state);
        app.state().manage(queue);
        relay = app.state().manage(std::make_shared<RelayState>());
        *relay->sender.lock() = test::writer_fn([this](std::string_view text) -> Result<void> {
            std::lock_guard guard(lock);
            written.push_back(json::parse(text));
            return {};
        });
        phone_push::lock_phone_requests()->clear();
    }
    void TearDown() override {
        phone_push::lock_phone_requests()->clear();
        app_update::UPDATE_HOLD.set(std::nullopt);
        run_scope::set_active_site(std::nullopt);
        test::install_memory_vault();
        test::SessionFixture::TearDown();
    }

    // A frame from the phone of session `sid` (epoch 1), sealed with the next counter.
    RelayMessage sealed(const std::string& sid, const std::string& type, const json& payload) {
        RelayMessage m;
        m.type = type;
        m.encrypted = true;
        m.payload = phone_seal(root_of(1), sid, 1, e2e::Channel::Relay, type, ++counters[sid], payload.dump());
        m.source_device_id = "phone-" + sid.substr(0, 4);
        m.source_device_type = "mobile";
        return m;
    }
    RelayMessage sealed_text(const std::string& sid, const std::string& type, const std::string& text) {
        auto m = sealed(sid, type, json::object());
        m.payload = phone_seal(root_of(1), sid, 1, e2e::Channel::Relay, type, ++counters[sid], text);
        return m;
    }
    RelayMessage legacy(const std::string& type, const json& payload, const LegacyKey& under) { return legacy_text(type, payload.dump(), under); }
    RelayMessage legacy_text(const std::string& type, const std::string& text, const LegacyKey& under) {
        phone_crypto::Bytes wire(12, 9);
        auto ct = phone_crypto::gcm_seal(under, wire, {}, phone_crypto::bytes_of(text));
        wire.insert(wire.end(), ct->begin(), ct->end());
        RelayMessage m;
        m.type = type;
        m.encrypted = true;
        m.payload = encoding::base64_encode(wire);
        return m;
    }
    RelayMessage plain(const std::string& type, const json& payload, std::optional<std::string> source = std::nullopt) {
        RelayMessage m;
        m.type = type;
        m.payload = payload;
        m.source_device_id = std::move(source);
        return m;
    }
    std::vector<json> named(const std::string& name) {
        std::vector<json> out;
        for (const auto& e : seen.named(name)) out.push_back(e.payload);
        return out;
    }
    // The opened payloads of what was sent to the phone of SID_A.
    std::vector<std::pair<std::string, json>> sent_to_phone() {
        std::lock_guard guard(lock);
        std::vector<std::pair<std::string, json>> out;
        for (const auto& frame : written)
            if (auto text = phone_open(root_of(1), frame["payload"].get<std::string>())) out.emplace_back(frame["type"], json::parse(*text));
        return out;
    }
    // A pending approval of `origin`.
    void enqueue(const std::string& id, const std::string& origin, const std::string& tool = "qir_write_file",
                 std::optional<std::string> site = std::nullopt) {
        approval_gate::PendingApproval entry;
        entry.id = id;
        entry.conversation_id = origin;
        entry.tool_name = tool;
        entry.site_domain = std::move(site);
        entry.input_json = R"({"path":"a.txt"})";
        ASSERT_FALSE(approval_gate::enqueue(*queue, entry));
    }
    bool is_pending(const std::string& id) {
        return approval_gate::with_pending(*queue, [&](const auto& pending) { return approval_gate::is_pending(pending, id); });
    }

    shell::App app{shell::Paths{dir.path() / "app", dir.path() / "logs"}};
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<RelayState> relay;
    std::map<std::string, std::uint64_t> counters;
    test::EventLog seen{app};
    std::mutex lock;  // guards written
    std::vector<json> written;
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RelayFrames, AFrameIsReadOnlyWithItsFieldsOfTheRightKinds) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    const Case cases[] = {
        {"every field", R"({"type":"command","payload":{"a":1},"encrypted":true,"source_device_id":"p1","source_device_type":"mobile","device_type":"mobile","status":"online","ts":1.5})", ""},
        {"nulls where fields may be missing", R"({"type":"heartbeat.ack","encrypted":null,"source_device_id":null,"ts":null})", ""},
        {"512 levels inside", R"({"type":"command","payload":)" + nested(510) + "}", ""},
        {"nested too deep", R"({"type":"command","payload":)" + nested(100'000) + "}", "not JSON, or nested too deep"},
        {"not JSON", "{type", "not JSON, or nested too deep"},
        {"not an object", R"(["command"])", "not a JSON object"},
        {"no type", R"({"payload":{}})", "missing field `type`"},
        {"a type that is not text", R"({"type":7})", "missing field `type`"},
        {"encrypted as text", R"({"type":"command","encrypted":"yes"})", "`encrypted` is not a boolean"},
        {"a device field as a number", R"({"type":"command","source_device_id":5})", "a device field is not text"},
        {"ts as text", R"({"type":"command","ts":"now"})", "`ts` is not a number"},
    };
    for (const Case& c : cases) {
        auto message = decode_relay_message(c.text);
        EXPECT_EQ(message ? std::string() : message.error(), c.error) << c.name;
    }
    auto full = decode_relay_message(cases[0].text);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->type, "command");
    EXPECT_EQ(full->payload, (json{{"a", 1}}));
    EXPECT_TRUE(full->encrypted);
    EXPECT_EQ(full->source_device_id, "p1");
    EXPECT_EQ(full->status, "online");
    EXPECT_EQ(full->ts, 1.5);
}

TEST_F(Dispatch, APayloadNestedTooDeepIsRefusedOnEitherRoad) {
    add_session(SID_A, "FP-A", 1);
    auto deep_sealed = open_inbound_payload(app, sealed_text(SID_A, "command", nested(600)));
    EXPECT_EQ(deep_sealed.kind, InboundPayload::Kind::Refused);
    EXPECT_EQ(deep_sealed.reason, UNDECRYPTABLE);
    auto shallow = open_inbound_payload(app, sealed_text(SID_A, "command", nested(512)));
    EXPECT_EQ(shallow.kind, InboundPayload::Kind::Sealed) << "512 levels are read";

    {
        auto held = state->lock();
        ASSERT_TRUE(e2e_sessions::delete_session(*held, SID_A));
    }
    LegacyKey key{};
    key.fill(1);
    *relay->legacy_key.lock() = key;
    auto deep_legacy = open_inbound_payload(app, legacy_text("job.submitted", nested(600), key));
    EXPECT_EQ(deep_legacy.kind, InboundPayload::Kind::Refused);
    EXPECT_EQ(deep_legacy.reason, UNDECRYPTABLE);
    dispatch_inbound(app, legacy_text("job.submitted", nested(600), key));
    EXPECT_TRUE(named("relay-job").empty());
}

TEST_F(Dispatch, FramesAreOpenedOnlyOnTheRoadsThatMayCarryThem) {
    add_session(SID_A, "FP-A", 1);
    LegacyKey key{}, old{};
    key.fill(1);
    old.fill(2);
    struct Case {
        const char* name;
        RelayMessage message;
        InboundPayload::Kind kind;
        std::string_view reason;
    };
    auto replayed = sealed(SID_A, "command", json{{"x", 1}});
    const Case cases[] = {
        {"sealed command", sealed(SID_A, "command", json{{"x", 1}}), InboundPayload::Kind::Sealed, {}},
        {"the same envelope again", replayed, InboundPayload::Kind::Sealed, {}},
        {"replayed", replayed, InboundPayload::Kind::Refused, REPLAYED},
        {"an envelope sent plain", [&] { auto m = sealed(SID_A, "command", json::object()); m.encrypted = false; return m; }(),
         InboundPayload::Kind::Refused, NOT_ENCRYPTED},
        {"an envelope of an unknown session", sealed(SID_B, "command", json::object()), InboundPayload::Kind::Refused, NO_SESSION_REASON},
        {"an envelope of another type", [&] { auto m = sealed(SID_A, "command", json::object()); m.type = "job.submitted"; return m; }(),
         InboundPayload::Kind::Refused, UNDECRYPTABLE},
        {"not an envelope", [&] { auto m = plain("command", "{not json"); m.encrypted = true; return m; }(), InboundPayload::Kind::Refused,
         BAD_VERSION},
        {"legacy while a session exists", legacy("job.submitted", json::object(), key), InboundPayload::Kind::Refused, LEGACY_REFUSED},
        {"a plain command", plain("command", json::object(), "phone-1"), InboundPayload::Kind::Refused, NOT_ENCRYPTED},
        {"a plain pairing frame", plain("pairing.reveal", json::object(), "phone-1"), InboundPayload::Kind::Pairing, {}},
        {"a pairing frame from the server", plain("pairing.reveal", json::object(), "server"), InboundPayload::Kind::Refused, NOT_ENCRYPTED},
        {"a pairing frame that is not an object", plain("pairing.confirm", json::array(), "phone-1"), InboundPayload::Kind::Refused,
         NOT_ENCRYPTED},
        {"the server's webhook event", plain("webhook.event", json::object(), "server"), InboundPayload::Kind::Plain, {}},
        {"a heartbeat acknowledgement", plain("heartbeat.ack", json::object()), InboundPayload::Kind::Plain, {}},
    };
    for (const Case& c : cases) {
        auto opened = open_inbound_payload(app, c.message);
        EXPECT_EQ(opened.kind, c.kind) << c.name;
        EXPECT_EQ(opened.reason, c.reason) << c.name;
    }

    // Without sessions the legacy road opens under either key, until it is turned off.
    {
        auto held = state->lock();
        ASSERT_TRUE(e2e_sessions::delete_session(*held, SID_A));
    }
    *relay->legacy_key.lock() = key;
    *relay->previous_legacy_key.lock() = old;
    auto under_old = open_inbound_payload(app, legacy("job.submitted", json{{"j", 1}}, old));
    EXPECT_EQ(under_old.kind, InboundPayload::Kind::Legacy);
    EXPECT_EQ(under_old.payload, (json{{"j", 1}}));
    ASSERT_TRUE(settings::write_string(app, "e2e_legacy_disabled", "true"));
    EXPECT_EQ(open_inbound_payload(app, legacy("job.submitted", json::object(), key)).reason, LEGACY_REFUSED);
}

TEST_F(Dispatch, TheInterfaceHearsWhatTheTableSays) {
    add_session(SID_A, "FP-A", 1);
    dispatch_inbound(app, sealed(SID_A, "command", json{{"text", "hi"}}));
    dispatch_inbound(app, sealed(SID_A, "chat.message", json{{"text", "yo"}}));
    dispatch_inbound(app, sealed(SID_A, "job.submitted", json{{"job", 3}}));
    dispatch_inbound(app, sealed(SID_A, "webhook.event", json{{"event_type", "x"}}));  // not through a session
    dispatch_inbound(app, sealed(SID_A, "heartbeat.ack", json::object()));
    dispatch_inbound(app, sealed(SID_A, "something.else", json::object()));
    RelayMessage online = plain("device.status", json{{"phone", "up"}});
    online.device_type = "mobile";
    online.status = "online";
    dispatch_inbound(app, online);
    dispatch_inbound(app, plain("webhook.event", json{{"event_type", "form.sent"}, {"data", {{"a", 1}}}}, "server"));
    dispatch_inbound(app, plain("webhook.event", "not an object", "server"));

    auto commands = named("relay-command");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], (json{{"type", "command"}, {"source_device_id", "phone-0123"}, {"source_device_type", "mobile"},
                                 {"payload", {{"text", "hi"}}}}));
    EXPECT_EQ(commands[1]["type"], "chat.message");
    EXPECT_EQ(named("relay-job"), (std::vector<json>{json{{"action", "new"}, {"payload", {{"job", 3}}}}}));
    EXPECT_EQ(named("relay-device-status"), (std::vector<json>{json{{"phone", "up"}}}));
    EXPECT_EQ(named("webhook-received"),
              (std::vector<json>{json{{"event", "form.sent"}, {"payload", {{"a", 1}}}, {"source", "relay"}},
                                 json{{"event", "unknown"}, {"payload", nullptr}, {"source", "relay"}}}));

    // Refusals reach the interface once a minute per type and reason.
    dispatch_inbound(app, plain("command", json::object(), "phone-1"));
    dispatch_inbound(app, plain("command", json::object(), "phone-1"));
    EXPECT_EQ(named("relay-refused").size(), 1u);
    clock->advance(60s);
    dispatch_inbound(app, plain("command", json::object(), "phone-1"));
    EXPECT_EQ(named("relay-refused").size(), 2u);
}

TEST_F(Dispatch, ARevocationThroughASessionRemovesItAndLegacyOnesAreDropped) {
    add_session(SID_A, "FP-A", 1);
    LegacyKey key{};
    key.fill(1);
    *relay->legacy_key.lock() = key;
    // Legacy re-key and revocation frames are dropped (here refused: a session exists).
    dispatch_inbound(app, legacy("e2e.revoked", json::object(), key));
    dispatch_inbound(app, sealed(SID_A, "e2e.rekey.ack", json{{"epoch", 9}, {"desktop_eph", "x"}, {"phone_eph", "y"}}));
    EXPECT_TRUE(named("phone-pairing-changed").empty());
    dispatch_inbound(app, sealed(SID_A, "e2e.revoked", json::object()));
    EXPECT_EQ(named("phone-pairing-changed").size(), 1u);
    auto held = state->lock();
    EXPECT_TRUE(session_targets(*held).empty());
}

TEST_F(Dispatch, PhoneAnswersToApprovalsPassEveryCheck) {
    add_session(SID_A, "FP-A", 1);
    // A phone answer without an id only tells the interface.
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"approved", true}}));
    EXPECT_EQ(named("relay-approval").size(), 1u);

    // A desktop request while the phone may not approve desktop requests: one notice per id.
    enqueue("d-1", "conv-1");
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "d-1"}, {"approved", true}}));
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "d-1"}, {"approved", true}}));
    EXPECT_TRUE(is_pending("d-1"));
    auto notices = sent_to_phone();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "approval.desktop_required");
    EXPECT_EQ(notices[0].second["proof_error"], "approve_on_computer");
    EXPECT_EQ(named("relay-approval").size(), 1u) << "no event for a refused desktop request";

    // The string "true" is a denial, and a denial rejects the request.
    ASSERT_TRUE(settings::write_string(app, "phone_approves_desktop", "true"));
    (*phone_push::lock_phone_requests())["d-1"] = phone_push::PhoneRequest{"n", "d", 0, true};
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "d-1"}, {"approved", "true"}}));
    EXPECT_FALSE(is_pending("d-1"));
    EXPECT_TRUE(approval_gate::take_rejected(*queue, "d-1"));
    EXPECT_FALSE(phone_push::lock_phone_requests()->contains("d-1"));

    // During a required security update an approval is held back, a denial is not.
    app_update::UPDATE_HOLD.set("Update QIR first.");
    enqueue("s-1", "conv-2");
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "s-1"}, {"approved", true}}));
    EXPECT_TRUE(is_pending("s-1"));
    EXPECT_EQ(sent_to_phone().back().second, (json{{"id", "s-1"}, {"reason", "Update QIR first."}, {"proof_error", "security_update_required"}}));
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "s-1"}, {"approved", false}}));
    EXPECT_FALSE(is_pending("s-1"));
    app_update::UPDATE_HOLD.set(std::nullopt);

    // Another site than the active one: refused, one notice per id, still pending.
    run_scope::set_active_site("a.example");
    enqueue("w-1", "conv-3", "send_email", "b.example");
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "w-1"}, {"approved", true}}));
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "w-1"}, {"approved", true}}));
    EXPECT_TRUE(is_pending("w-1"));
    EXPECT_EQ(sent_to_phone().back().second["proof_error"], "site_mismatch");
    const auto site_notices = std::ranges::count_if(sent_to_phone(), [](const auto& n) { return n.second["proof_error"] == "site_mismatch"; });
    EXPECT_EQ(site_notices, 1);
    run_scope::set_active_site(std::nullopt);

    // A tool that needs a proof: every answer without one is told, the interface once.
    enqueue("p-1", "conv-4");
    for (int i = 0; i < 2; ++i) dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "p-1"}, {"approved", true}}));
    EXPECT_TRUE(is_pending("p-1"));
    auto last = sent_to_phone().back().second;
    EXPECT_EQ(last["proof_error"], "missing");
    EXPECT_EQ(last["reason"],
              "qir_write_file needs approval on your computer, or Face ID from a phone paired with it. It was not approved from the phone "
              "and is still waiting there.");
    EXPECT_EQ(std::ranges::count_if(sent_to_phone(), [](const auto& n) { return n.second["id"] == "p-1"; }), 2);
    EXPECT_EQ(named("approval-desktop-required"), (std::vector<json>{json{{"id", "p-1"}, {"tool_name", "qir_write_file"}, {"reason", "missing"}}}));

    // An outbound tool of a desktop chat, answered through a session, needs no proof.
    enqueue("o-1", "conv-5", "send_email");
    dispatch_inbound(app, sealed(SID_A, "approval.response", json{{"id", "o-1"}, {"approved", true}}));
    EXPECT_FALSE(is_pending("o-1"));
    EXPECT_FALSE(approval_gate::take_rejected(*queue, "o-1")) << "taken out unrejected: approved";
}

TEST_F(Dispatch, ALegacyApprovalNeedsAVerifiedProofEvenForOutboundTools) {
    LegacyKey key{};
    key.fill(1);
    *relay->legacy_key.lock() = key;
    ASSERT_TRUE(settings::write_string(app, "phone_approves_desktop", "true"));
    enqueue("o-2", "conv-6", "send_email");
    dispatch_inbound(app, legacy("approval.response", json{{"id", "o-2"}, {"approved", true}}, key));
    EXPECT_TRUE(is_pending("o-2")) << "the relay server holds the legacy key: it cannot approve alone";
    EXPECT_EQ(named("approval-desktop-required").at(0)["reason"], "missing");
    // The notice itself goes out on the legacy road.
    std::lock_guard guard(lock);
    ASSERT_FALSE(written.empty());
    RelayMessage back;
    back.type = written.back()["type"];
    back.payload = written.back()["payload"];
    back.encrypted = true;
    EXPECT_EQ(open_legacy_payload(back, key).value_or(json())["proof_error"], "missing");
}

TEST_F(Dispatch, ALegacyDenialStillRejects) {
    LegacyKey key{};
    key.fill(1);
    *relay->legacy_key.lock() = key;
    ASSERT_TRUE(settings::write_string(app, "phone_approves_desktop", "true"));
    enqueue("o-3", "conv-7", "send_email");
    dispatch_inbound(app, legacy("approval.response", json{{"id", "o-3"}, {"approved", false}}, key));
    EXPECT_FALSE(is_pending("o-3"));
    EXPECT_TRUE(approval_gate::take_rejected(*queue, "o-3"));
}

TEST_F(Dispatch, AnUnreadableLegacyPayloadFetchesTheKeyOnceAMinute) {
    test::LoopbackRelay server;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", server.base_url()));
    ASSERT_TRUE(settings::write_string(app, "auth_access_token", "tok-1"));
    LegacyKey key{};
    key.fill(1);
    dispatch_inbound(app, legacy("job.submitted", json::object(), key));  // no key installed
    auto request = server.next_event("key-request");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["authorization"], "Bearer tok-1");
    dispatch_inbound(app, legacy("job.submitted", json::object(), key));
    clock->advance(59s);
    dispatch_inbound(app, legacy("job.submitted", json::object(), key));
    EXPECT_FALSE(server.next_event("key-request", 500ms)) << "one fetch a minute";
    clock->advance(1s);
    server.queue_key_reply(200, json{{"key", encoding::base64_encode(phone_crypto::bytes_of(std::string(32, '\x01')))}}.dump());
    dispatch_inbound(app, legacy("job.submitted", json{{"j", 2}}, key));
    EXPECT_TRUE(server.next_event("key-request"));
    EXPECT_EQ(named("relay-job"), (std::vector<json>{json{{"action", "new"}, {"payload", {{"j", 2}}}}})) << "opened again after the fetch";
}

}  // namespace
}  // namespace qir::relay
