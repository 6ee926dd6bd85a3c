#include "phone/relay.hpp"

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/phone_crypto.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/relay_connection.hpp"
#include "phone/relay_message.hpp"
#include "protection/guarded_settings.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/phone_peers.hpp"
#include "workflows/loop_timing.hpp"

#include <nlohmann/json.hpp>

#include <regex>

namespace qir::relay {
namespace {

using namespace std::chrono_literals;

class Relay : public test::LoopTiming {
protected:
    void SetUp() override {
        test::LoopTiming::SetUp();
        vault = test::install_memory_vault();
    }
    void TearDown() override {
        test::LoopTiming::TearDown();
        test::install_memory_vault();
    }
    void set_wall(std::int64_t unix_seconds) { m_clock->set_wall(rt::WallTime{} + std::chrono::seconds(unix_seconds)); }

    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(Relay, DeviceIdIsCreatedOnceAndKept) {
    const std::string first = device_id(app);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    EXPECT_EQ(device_id(app), first);
    EXPECT_EQ(settings::get_string(app, "device_id"), first);

    // A stored id is answered as it is, even an empty one.
    ASSERT_TRUE(settings::set_string(app, "device_id", ""));
    EXPECT_EQ(device_id(app), "");
}

TEST_F(Relay, ADeviceIdThatCannotBeStoredIsKeptForTheProcess) {
    // Without a data folder the settings store cannot be opened: every call used to make a
    // new id, so hello, transcript and frames named different computers.
    shell::App homeless(shell::Paths{{}, dir.path() / "logs"});
    const std::string first = device_id(homeless);
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(device_id(homeless), first);
    EXPECT_FALSE(settings::get_string(homeless, "device_id"));
    // Storing is tried again: where the store works, the kept id is the one written.
    EXPECT_EQ(device_id(app), first);
    EXPECT_EQ(settings::get_string(app, "device_id"), first);
    shell::App other(shell::Paths{dir.path() / "other", dir.path() / "logs"});
    EXPECT_NE(device_id(other), first) << "once stored, the kept id is let go";
}

TEST_F(Relay, LegacyRelayAllowedUntilTheCutOffOrTheFirstSession) {
    set_wall(LEGACY_CUTOFF_UNIX - 1);
    EXPECT_TRUE(legacy_relay_allowed(app));
    set_wall(LEGACY_CUTOFF_UNIX);
    EXPECT_FALSE(legacy_relay_allowed(app)) << "the cut-off second itself is too late";
    set_wall(-5);
    EXPECT_TRUE(legacy_relay_allowed(app)) << "a clock before 1970 counts as 0";

    set_wall(LEGACY_CUTOFF_UNIX - 1000);
    ASSERT_TRUE(settings::set_string(app, "e2e_legacy_disabled", "yes"));
    EXPECT_TRUE(legacy_relay_allowed(app)) << "only the text \"true\" disables it";
    ASSERT_TRUE(settings::set_string(app, "e2e_legacy_disabled", "true"));
    EXPECT_FALSE(legacy_relay_allowed(app));
    ASSERT_TRUE(settings::write_string(app, "e2e_legacy_disabled", "false"));

    // With the end-to-end state registered, any stored session (or an unreadable list) ends it.
    auto state = app.state().manage(std::make_shared<e2e_sessions::E2eReplayState>(
        std::nullopt, std::nullopt, e2e_sessions::vault_adapter()));
    EXPECT_TRUE(legacy_relay_allowed(app));
    {
        state->lock()->sessions.reset();
    }
    {
        std::lock_guard guard(vault->lock);
        vault->item = nlohmann::json{{"e2e.sessions", "not a list"}}.dump();
    }
    test::install_memory_vault(vault->item_text());  // forget the vault's cached read
    EXPECT_FALSE(legacy_relay_allowed(app));
}

TEST_F(Relay, SendFrameWritesOneCompactFrame) {
    RelayState state;
    e2e_sessions::SealedMessage message{"sid-1", "phone-7", "approval.request", R"({"v":2,"ct":"x"})"};

    auto unsent = send_frame(state, message);
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error(), "Relay not connected");

    std::vector<std::string> written;
    *state.sender.lock() = test::writer_fn([&](std::string_view text) -> Result<void> {
        written.emplace_back(text);
        return {};
    });
    ASSERT_TRUE(send_frame(state, message));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0],
              R"({"encrypted":true,"payload":"{\"v\":2,\"ct\":\"x\"}","target_device_id":"phone-7","type":"approval.request"})");

    *state.sender.lock() = test::writer_fn([](std::string_view) -> Result<void> { return fail("broken pipe"); });
    auto failed = send_frame(state, message);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "broken pipe");
}

TEST_F(Relay, OnlyTheServersOwnFramesPassInTheClear) {
    struct Case {
        const char* type;
        std::optional<std::string> source;
        bool allowed;
    };
    const Case cases[] = {
        {"heartbeat.ack", std::nullopt, true},   {"device.status", std::nullopt, true},
        {"heartbeat.ack", "phone-1", false},     {"device.status", "server", false},
        {"webhook.event", "server", true},       {"webhook.event", "Server", false},
        {"webhook.event", std::nullopt, false},  {"webhook.event", "phone-1", false},
        {"command", std::nullopt, false},        {"command", "server", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plain_frame_allowed(c.type, c.source), c.allowed) << c.type << " " << c.source.value_or("-");
}

TEST_F(Relay, LegacyPayloadsOpenOnlyUnderTheirKey) {
    LegacyKey key{};
    key.fill(7);
    auto sealed = [&](std::string_view plaintext) {
        phone_crypto::Bytes nonce(12, 3);
        auto ct = phone_crypto::gcm_seal(key, nonce, {}, phone_crypto::bytes_of(plaintext));
        nonce.insert(nonce.end(), ct->begin(), ct->end());
        return encoding::base64_encode(nonce);
    };
    auto message = [](nlohmann::json payload, bool encrypted = true, std::string type = "job.submitted") {
        RelayMessage m;
        m.type = std::move(type);
        m.payload = std::move(payload);
        m.encrypted = encrypted;
        return m;
    };
    EXPECT_EQ(open_legacy_payload(message(sealed(R"({"a":1})")), key), (nlohmann::json{{"a", 1}}));
    LegacyKey other = key;
    other[0] ^= 1;
    struct Case {
        const char* name;
        RelayMessage m;
        std::optional<LegacyKey> key;
    };
    const Case refused[] = {
        {"another key", message(sealed("{}")), other},
        {"no key", message(sealed("{}")), std::nullopt},
        {"exactly twelve bytes", message(encoding::base64_encode(phone_crypto::Bytes(12, 1))), key},
        {"not base64", message("not base64!"), key},
        {"base64 without padding", message(sealed("{}").substr(0, 10)), key},
        {"not JSON inside", message(sealed("not json")), key},
        {"not a string", message(nlohmann::json{{"a", 1}}), key},
        {"a plain command", message(nlohmann::json{{"a", 1}}, false, "command"), key},
    };
    for (const Case& c : refused) EXPECT_EQ(open_legacy_payload(c.m, c.key), std::nullopt) << c.name;
    auto webhook = message(nlohmann::json{{"event_type", "x"}}, false, "webhook.event");
    webhook.source_device_id = "server";
    EXPECT_EQ(open_legacy_payload(webhook, std::nullopt), webhook.payload) << "the server's own frame passes unchanged";
}

TEST_F(Relay, LegacySendingNeedsTheServerKeyAndNeverFallsBackToPlainText) {
    auto state = app.state().manage(std::make_shared<RelayState>());
    std::vector<std::string> written;
    *state->sender.lock() = test::writer_fn([&](std::string_view text) -> Result<void> {
        written.emplace_back(text);
        return {};
    });
    auto refused = send_legacy_encrypted(app, "phone_key.pinned", "phone-1", nlohmann::json{{"key_id", "K"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Relay payload encryption key is unavailable — refusing to send this in plaintext. Reconnect the relay, or check "
              "Settings → Connections for its status.");
    EXPECT_TRUE(written.empty());

    LegacyKey key{};
    key.fill(9);
    *state->legacy_key.lock() = key;
    *state->previous_legacy_key.lock() = key;
    ASSERT_TRUE(send_legacy_encrypted(app, "phone_key.pinned", "phone-1", nlohmann::json{{"key_id", "K"}}));
    ASSERT_EQ(written.size(), 1u);
    auto frame = nlohmann::json::parse(written[0]);
    EXPECT_EQ(written[0].find(R"({"encrypted":true,"payload":")"), 0u) << written[0];
    EXPECT_EQ(frame["target_device_id"], "phone-1");
    EXPECT_EQ(frame["type"], "phone_key.pinned");
    RelayMessage inbound;
    inbound.type = "phone_key.pinned";
    inbound.payload = frame["payload"];
    inbound.encrypted = true;
    EXPECT_EQ(open_legacy_payload(inbound, key), (nlohmann::json{{"key_id", "K"}}));

    clear_legacy_keys(*state);
    EXPECT_FALSE(*state->legacy_key.lock());
    EXPECT_FALSE(*state->previous_legacy_key.lock());
}

TEST_F(Relay, RefusalsAreReportedOnceAMinuteAndOnlyInPlainWords) {
    const auto log_file = dir.path() / "relay.log";
    log::configure({.file = log_file, .max_file_bytes = 1 << 20, .to_stdout = false});
    auto state = app.state().manage(std::make_shared<RelayState>());
    std::vector<nlohmann::json> reports;
    app.events().listen([&](const shell::Event& e) {
        if (e.name == "relay-refused") reports.push_back(nlohmann::json::parse(e.payload_json));
    });
    refuse_unknown_device(app, "command", "not_encrypted", std::nullopt);
    refuse_unknown_device(app, "command", "not_encrypted", "mobile");
    refuse_unknown_device(app, "command", "replayed", "mobile");
    ASSERT_EQ(reports.size(), 2u) << "the second identical refusal within a minute is only logged";
    EXPECT_EQ(reports[0], (nlohmann::json{{"message_type", "command"}, {"reason", "not_encrypted"}, {"source_device_type", nullptr}}));
    EXPECT_EQ(reports[1]["reason"], "replayed");
    advance(60s);
    refuse_unknown_device(app, "command", "not_encrypted", "mobile");
    EXPECT_EQ(reports.size(), 3u) << "a minute later it is reported again";

    // Outside text never reaches the log or the report as it came.
    const std::string long_type(100, 'a');
    refuse_unknown_device(app, "evil\n[relay] Remote approval accepted", "not_encrypted", "mobile\nforged");
    refuse_unknown_device(app, long_type, "not_encrypted", std::nullopt);
    refuse_unknown_device(app, "Command", "not_encrypted", std::nullopt);
    ASSERT_EQ(reports.size(), 5u);
    EXPECT_EQ(reports[3]["message_type"], "invalid");
    EXPECT_EQ(reports[4]["message_type"], std::string(64, 'a'));
    const std::string logged = test::read_file(log_file);
    EXPECT_NE(logged.find("[relay] refused invalid from invalid (not_encrypted): not delivered"), std::string::npos) << logged;
    EXPECT_NE(logged.find("[relay] refused " + std::string(64, 'a') + " from unknown device"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Remote approval accepted"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("forged"), std::string::npos) << logged;

    // The report times are capped: a flood of new types within a minute is logged only.
    advance(60s);
    reports.clear();
    for (std::size_t i = 0; i < MAX_REFUSAL_KEYS + 10; ++i) refuse_unknown_device(app, "t" + std::to_string(i), "not_encrypted", std::nullopt);
    EXPECT_EQ(reports.size(), MAX_REFUSAL_KEYS);
    EXPECT_LE(state->refusal_times.lock()->size(), MAX_REFUSAL_KEYS);
    advance(60s);
    refuse_unknown_device(app, "fresh", "not_encrypted", std::nullopt);
    EXPECT_EQ(reports.size(), MAX_REFUSAL_KEYS + 1) << "old entries make room once they are a minute old";
    log::configure({.file = {}, .to_stdout = true});
}

TEST_F(Relay, ReconnectionWaitsGrowAndStartAgainAfterAConnection) {
    const std::vector<Attempt> script{
        Attempt::ConnectFailed, Attempt::ConnectFailed, Attempt::ConnectFailed, Attempt::ConnectFailed,
        Attempt::ConnectFailed, Attempt::ConnectFailed, Attempt::ConnectFailed,  // 1, 2, 5, 10, 30, 60, 60
        Attempt::Connected,                                                       // until the connection ends, then 1
        Attempt::ConnectFailed,                                                   // 2
        Attempt::SignedOut,                                                       // 10, counter unchanged
        Attempt::BadUrl,                                                          // 30, counter unchanged
        Attempt::ConnectFailed,                                                   // 5
        Attempt::EndpointMissing,                                                 // the loop ends
    };
    std::size_t next = 0;
    ConnectionEnded ended;
    rt::Timer loop = keep(run_relay_loop(app, [&](shell::App&, std::stop_token, ConnectionEnded on_end) {
        record();
        ended = std::move(on_end);
        return script.at(next++);
    }));
    // The first attempt runs at once, on the timer pool, perhaps before this line: count it once it is done.
    rt::settle();
    ASSERT_EQ(runs(), std::vector<rt::Duration>{rt::Duration::zero()}) << "the first attempt is at once";
    expect_passes_at({1s, 3s, 8s, 18s, 48s, 108s, 168s});
    advance_to(300s);
    EXPECT_EQ(runs().size(), 8u) << "a live connection is not retried";
    ended();  // the connection dropped after 132 s
    expect_passes_at({301s, 303s, 313s, 343s, 348s});
    EXPECT_TRUE(loop.stopped()) << "the endpoint-missing stop ends the loop";
    advance(1h);
    EXPECT_EQ(runs().size(), script.size());
}

TEST_F(Relay, StoppingTheLoopStopsItsPendingWait) {
    std::size_t attempts = 0;
    rt::Timer loop = run_relay_loop(app, [&](shell::App&, std::stop_token, ConnectionEnded) {
        ++attempts;
        return Attempt::ConnectFailed;
    });
    advance_to(0s);
    EXPECT_EQ(attempts, 1u);
    loop.stop();
    advance(1h);
    EXPECT_EQ(attempts, 1u);
}

TEST_F(Relay, StartRelayRunsOneLoopPerProcessUntilTheEndpointIsMissing) {
    // A loop that meets a server without a relay endpoint ends and lets the next start begin
    // a new loop (whatever ran earlier in this process).
    rt::Timer ended = keep(run_relay_loop(app, [](shell::App&, std::stop_token, ConnectionEnded) { return Attempt::EndpointMissing; }));
    advance_to(now());
    ASSERT_TRUE(ended.stopped());

    // Signed out (no token anywhere): the new loop looks again every 10 s and never connects.
    rt::Timer first = keep(start_relay(app));
    EXPECT_FALSE(first.stopped());
    rt::Timer second = start_relay(app);
    EXPECT_TRUE(second.stopped()) << "a second start only logs";
    advance(25s);
    EXPECT_FALSE(first.stopped());
}

}  // namespace
}  // namespace qir::relay
