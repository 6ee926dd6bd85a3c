// The relay's upkeep and the interface's relay commands: the legacy key endpoint's answers
// (served by the loopback relay, an endless one included), the re-key rule with its order of sends, the types the
// window may send, the status forms, and rotating a phone's keys at once.
#include "phone/relay.hpp"

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "phone/session_fixture.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/phone_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::SID_A;
using test::SID_B;
constexpr const char* SID_THIRD = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string legacy_key_text(char fill, std::size_t bytes = 32) { return encoding::base64_encode(phone_crypto::bytes_of(std::string(bytes, fill))); }
LegacyKey legacy_key_of(char fill) {
    LegacyKey key{};
    key.fill(static_cast<std::uint8_t>(fill));
    return key;
}

class Upkeep : public test::SessionFixture {
protected:
    void SetUp() override {
        test::SessionFixture::SetUp();
        test::install_memory_vault();
        relay = app.state().manage(std::make_shared<RelayState>());
        *relay->sender.lock() = test::writer_fn([this](std::string_view text) -> Result<void> {
            std::lock_guard guard(lock);
            if (fail_write && ++write_count == fail_write) return fail("broken pipe");
            written.push_back(json::parse(text));
            return {};
        });
    }
    void TearDown() override {
        test::install_memory_vault();
        test::SessionFixture::TearDown();
    }
    std::vector<json> frames() {
        std::lock_guard guard(lock);
        return written;
    }

    shell::App app{shell::Paths{dir.path() / "app", dir.path() / "logs"}};
    std::shared_ptr<RelayState> relay;
    std::mutex lock;  // guards written, write_count
    std::vector<json> written;
    int fail_write = 0;
    int write_count = 0;
};

TEST_F(Upkeep, TheKeyEndpointsAnswersDecideTheKeySlots) {
    test::LoopbackRelay server;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", server.base_url() + "//"));
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<char> key;       // the installed key after the reply
        std::optional<char> previous;  // the previous key after it
    };
    const Case cases[] = {
        {"a good key", 200, json{{"key", legacy_key_text('A')}}.dump(), 'A', std::nullopt},
        {"the same key again", 200, json{{"key", legacy_key_text('A')}}.dump(), 'A', std::nullopt},
        {"31 bytes", 200, json{{"key", legacy_key_text('B', 31)}}.dump(), 'A', std::nullopt},
        {"33 bytes", 200, json{{"key", legacy_key_text('B', 33)}}.dump(), 'A', std::nullopt},
        {"not base64", 200, R"({"key":"@@@@"})", 'A', std::nullopt},
        {"not text", 200, R"({"key":7})", 'A', std::nullopt},
        {"not JSON", 200, "<html>", 'A', std::nullopt},
        {"unavailable", 503, json{{"key", legacy_key_text('B')}}.dump(), 'A', std::nullopt},
        {"a new key", 201, json{{"key", legacy_key_text('B')}, {"other", 1}}.dump(), 'B', 'A'},
    };
    for (const Case& c : cases) {
        server.queue_key_reply(c.status, c.body);
        fetch_legacy_key(app, "tok-7");
        auto request = server.next_event("key-request");
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ((*request)["authorization"], "Bearer tok-7");
        EXPECT_EQ(*relay->legacy_key.lock(), c.key ? std::optional(legacy_key_of(*c.key)) : std::nullopt) << c.name;
        EXPECT_EQ(*relay->previous_legacy_key.lock(), c.previous ? std::optional(legacy_key_of(*c.previous)) : std::nullopt) << c.name;
    }
    // A reply that never ends is not read past its limit, and changes nothing.
    const auto log_file = dir.path() / "upkeep.log";
    log::configure({.file = log_file, .max_file_bytes = 1 << 20, .to_stdout = false});
    server.queue_endless_key_reply();
    fetch_legacy_key(app, "tok-7");
    log::configure({.file = {}, .to_stdout = true});
    ASSERT_TRUE(server.next_event("key-request"));
    EXPECT_EQ(*relay->legacy_key.lock(), std::optional(legacy_key_of('B')));
    EXPECT_EQ(*relay->previous_legacy_key.lock(), std::optional(legacy_key_of('A')));
    EXPECT_NE(test::read_file(log_file).find("relay key fetch failed (the reply was larger than 65536 bytes, so it was not read)"),
              std::string::npos)
        << test::read_file(log_file);

    // 410: both slots emptied and no request ever again in this process.
    server.queue_key_reply(410, "{}");
    fetch_legacy_key(app, "tok-7");
    ASSERT_TRUE(server.next_event("key-request"));
    EXPECT_FALSE(*relay->legacy_key.lock());
    EXPECT_FALSE(*relay->previous_legacy_key.lock());
    server.queue_key_reply(200, json{{"key", legacy_key_text('C')}}.dump());
    fetch_legacy_key(app, "tok-7");
    EXPECT_FALSE(server.next_event("key-request", 500ms)) << "retired for good";
    EXPECT_FALSE(*relay->legacy_key.lock());
}

TEST_F(Upkeep, NoKeyIsFetchedOnceTheLegacyRelayEnded) {
    test::LoopbackRelay server;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", server.base_url()));
    *relay->legacy_key.lock() = legacy_key_of('A');
    *relay->previous_legacy_key.lock() = legacy_key_of('B');
    ASSERT_TRUE(settings::write_string(app, "e2e_legacy_disabled", "true"));
    fetch_legacy_key(app, "tok");
    EXPECT_FALSE(*relay->legacy_key.lock());
    EXPECT_FALSE(*relay->previous_legacy_key.lock());
    EXPECT_FALSE(server.next_event("key-request", 500ms));
}

TEST_F(Upkeep, DueSessionsAreReKeyedInOrderAndLegacyIsRecordedOff) {
    app.state().manage(state);
    add_session(SID_A, "FP-A", 0);  // epoch 0: due
    add_session(SID_B, "FP-B", 2);  // young, with its window: not due
    add_session(SID_THIRD, "FP-C", 1);
    // Exactly 7 days old: due.
    {
        auto held = state->lock();
        held->sessions->at(SID_THIRD).rotated_at = now() - e2e_sessions::REKEY_INTERVAL_SECS;
    }
    fail_write = 1;  // the first send fails: the rest still go out
    maintain_sessions(app);
    EXPECT_EQ(settings::get_string(app, "e2e_legacy_disabled"), "true");
    auto sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "e2e.rekey");
    EXPECT_EQ(sent[0]["target_device_id"], "phone-aaaa") << "the second due session in id order; the first send failed";

    // Within 600 s of an unanswered re-key nothing is started again; at 600 s it is.
    fail_write = 0;
    clock->advance(599s);
    maintain_sessions(app);
    EXPECT_EQ(frames().size(), 1u);
    clock->advance(1s);
    maintain_sessions(app);
    EXPECT_EQ(frames().size(), 3u);

    struct Case {
        const char* name;
        std::function<void(e2e_sessions::E2eSessions&)> change;
        bool due;
    };
    const Case cases[] = {
        {"young, with its window", [](auto&) {}, false},
        {"one second short of 7 days", [&](auto& s) { s.sessions->at(SID_B).rotated_at = now() - e2e_sessions::REKEY_INTERVAL_SECS + 1; }, false},
        {"no relay window this epoch", [](auto& s) { s.replay.sessions[SID_B].recv.erase("2.relay"); }, true},
        {"no replay record", [](auto& s) { s.replay.sessions.erase(SID_B); }, true},
        {"2^20 messages sent", [](auto& s) { s.replay.sessions[SID_B].sent_in_epoch = e2e_sessions::REKEY_MESSAGE_LIMIT; }, true},
    };
    for (const Case& c : cases) {
        auto held = state->lock();
        auto copy_sessions = *held->sessions;
        auto copy_replay = held->replay;
        c.change(*held);
        EXPECT_EQ(e2e_sessions::rekey_due(*held, SID_B, now()), c.due) << c.name;
        *held->sessions = copy_sessions;
        held->replay = copy_replay;
    }
}

TEST_F(Upkeep, TheWindowMaySendItsOwnTypesOnly) {
    struct Case {
        std::string type;
        bool allowed;
    };
    const Case cases[] = {
        {"note.sent", true},          {"a1.b_2", true},          {std::string(64, 'a'), true},
        {std::string(65, 'a'), false}, {"", false},              {"Note", false},
        {"note sent", false},         {"approval.request", false}, {"e2e.ready", false},
        {"pairing.confirm", false},   {"phone_key.offer", false}, {"desktop_key.hello", false},
        {"approval", true},           {"note-1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(window_may_send(c.type), c.allowed) << c.type;

    app.state().manage(state);
    add_session(SID_A, "FP-A", 1);
    add_session(SID_B, "FP-B", 1);
    ASSERT_TRUE(relay_send(app, "note.sent", json{{"text", "hi"}}));
    EXPECT_EQ(frames().size(), 2u) << "every phone, whatever target was named";
    auto refused = relay_send(app, "e2e.ready", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Not sent: that message type is not one the window may send.");
}

TEST_F(Upkeep, TheStatusNamesTheKindOfEncryption) {
    const json fresh = relay_status(app);
    EXPECT_EQ(fresh["e2e"], "none") << fresh;
    EXPECT_EQ(fresh["encrypted"], false);
    EXPECT_EQ(fresh["sessions"], 0);
    EXPECT_EQ(fresh["connected"], false);
    EXPECT_EQ(fresh["device_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(relay_status(app)["device_id"], fresh["device_id"]) << "created once";

    *relay->legacy_key.lock() = legacy_key_of('A');
    EXPECT_EQ(relay_status(app)["e2e"], "legacy");
    EXPECT_EQ(relay_status(app)["encrypted"], true);
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(LEGACY_CUTOFF_UNIX));
    EXPECT_EQ(relay_status(app)["e2e"], "none") << "after the cutoff";
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(START));

    app.state().manage(state);
    add_session(SID_A, "FP-A", 1);
    *relay->connected.lock() = true;
    const json paired = relay_status(app);
    EXPECT_EQ(paired, (json{{"connected", true}, {"device_id", fresh["device_id"]}, {"e2e", "v2"}, {"encrypted", true}, {"sessions", 1}}));
    EXPECT_EQ(paired.dump().find(R"({"connected")"), 0u) << "keys in ascending order";
}

TEST_F(Upkeep, RotatingAPhonesKeysSendsOneReKeyPerSessionInOrder) {
    auto missing = e2e_sessions::e2e_rotate_now(app, "FP-A");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "End-to-end encryption is unavailable on this computer.");
    app.state().manage(state);
    add_session(SID_B, "FP-A", 1);
    add_session(SID_A, "FP-A", 1);
    add_session(SID_THIRD, "FP-C", 1);
    auto none = e2e_sessions::e2e_rotate_now(app, "FP-X");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "This phone has no end-to-end session yet. Pair it again from QIR Mobile.");
    ASSERT_TRUE(e2e_sessions::e2e_rotate_now(app, "FP-A"));
    auto sent = frames();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["target_device_id"], "phone-0123");
    EXPECT_EQ(sent[1]["target_device_id"], "phone-fedc");
    for (const auto& frame : sent) EXPECT_EQ(frame["type"], "e2e.rekey");
}

}  // namespace
}  // namespace qir::relay
