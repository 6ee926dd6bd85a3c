// The phone link end to end with its real peers: simulated phones (Python, with their own
// cryptography), the loopback relay (Node `ws`) carrying every frame this computer writes
// over a real WebSocket, and the command bridge of this process with the owner-check test
// shim answering the confirmation prompt.
#include "app/router.hpp"

#include "phone/e2e.hpp"
#include "phone/e2e_activation.hpp"
#include "phone/e2e_open.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/phone_proof.hpp"
#include "phone/relay.hpp"
#include "phone/relay_message.hpp"
#include "phone/relay_pairing.hpp"
#include "phone/relay_socket.hpp"
#include "protection/local_auth.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_phones.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/db_keys.hpp"
#include "support/phone_peers.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

namespace qir {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* BRIDGE_KEY = "phone-link-test-key";

// The bridge's event stream, read on a thread of its own.
class EventStream {
public:
    explicit EventStream(int port) : m_client("127.0.0.1", port) {
        m_client.set_read_timeout(60, 0);
        m_reader = std::thread([this] {
            m_client.Get("/events", {{"X-QIR-Key", BRIDGE_KEY}}, [this](const char* data, size_t size) {
                std::lock_guard guard(m_lock);
                m_text.append(data, size);
                m_changed.notify_all();
                return !m_stopping;
            });
        });
        EXPECT_TRUE(wait_for(": connected"));
    }
    ~EventStream() {
        {
            std::lock_guard guard(m_lock);
            m_stopping = true;
        }
        m_client.stop();
        m_reader.join();
    }
    // True once the stream holds `text` `count` times.
    bool wait_for(const std::string& text, std::size_t count = 1, std::chrono::seconds limit = 20s) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, limit, [&] { return occurrences(text) >= count; });
    }
    std::size_t count(const std::string& text) {
        std::lock_guard guard(m_lock);
        return occurrences(text);
    }
    // The data of the last event of that name.
    json last(const std::string& name) {
        std::lock_guard guard(m_lock);
        auto at = m_text.rfind("event: " + name + "\ndata: ");
        if (at == std::string::npos) return json();
        auto begin = at + name.size() + 14;
        return json::parse(m_text.substr(begin, m_text.find('\n', begin) - begin), nullptr, false);
    }

private:
    std::size_t occurrences(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = m_text.find(text); at != std::string::npos; at = m_text.find(text, at + 1)) ++n;
        return n;
    }
    httplib::Client m_client;
    std::mutex m_lock;  // guards m_text and m_stopping
    std::condition_variable m_changed;
    std::string m_text;
    bool m_stopping = false;
    std::thread m_reader;
};

class PhoneLink : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        ASSERT_TRUE(audit::drain_deferred(30s));
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        auto conn = db::open_encrypted(db_path, test::raw_db_key('6'));
        ASSERT_TRUE(conn) << conn.error().message;
        db_state = db::manage(*app, std::move(*conn));
        e2e = app->state().manage(
            std::make_shared<e2e_sessions::E2eReplayState>(data / "e2e_replay.json", std::nullopt, e2e_sessions::vault_adapter()));
        relay_state = app->state().manage(std::make_shared<relay::RelayState>());
        ASSERT_GT(relay.port(), 0);
        auto writer = relay.connect_writer();
        ASSERT_TRUE(writer) << writer.error();
        *relay_state->sender.lock() = *writer;
        ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
        ::setenv("QIR_TEST_LOCAL_AUTH_ANSWER", "yes", 1);
        phone_proof::lock_pairing_state().offers().clear();
    }
    void TearDown() override {
        ::unsetenv("QIR_TEST_LOCAL_AUTH_ANSWER");
        phone_proof::lock_pairing_state().offers().clear();
        EXPECT_TRUE(audit::drain_deferred(30s));
        db_state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }

    void deliver(const std::string& type, json payload) {
        relay::RelayMessage m;
        m.type = type;
        m.payload = std::move(payload);
        m.source_device_id = "phone";
        m.source_device_type = "mobile";
        relay::dispatch_pairing(*app, m);
    }
    // The next frame the relay received, parsed.
    json next_frame() {
        auto text = relay.next_message();
        EXPECT_TRUE(text) << "the relay received nothing";
        return text ? json::parse(*text) : json();
    }
    // Offer, hello over the relay, reveal: answers the simulator's sid and pairing code.
    json offer_and_reveal(test::PhoneSim& phone, const std::string& device) {
        deliver("phone_key.offer", phone.call({{"op", "offer"}, {"phone_device_id", device}, {"label", "Anna"}})["payload"]);
        auto hello = next_frame();
        EXPECT_EQ(hello["type"], "desktop_key.hello");
        EXPECT_EQ(hello["target_device_id"], device);
        auto revealed = phone.call({{"op", "hello"}, {"payload", hello["payload"]}});
        deliver("pairing.reveal", revealed["reveal"]);
        return revealed;
    }
    // A phone trusted beforehand pairs and is activated by its confirmation; the phone has
    // opened "e2e.ready" and the first re-key is answered, so both sides stand at epoch 1.
    std::string pair_trusted(test::PhoneSim& phone, const std::string& device) {
        auto keys = phone.call({{"op", "keys"}});
        auto phones = security_settings::trusted_phones(*app);
        phones.push_back({keys["public_key"], "Anna", "2026-01-01T00:00:00+00:00"});
        EXPECT_TRUE(settings::write_string(*app, "phone_approval_keys", security_settings::phones_json(phones)));
        auto revealed = offer_and_reveal(phone, device);
        deliver("pairing.confirm", phone.call({{"op", "confirm"}})["payload"]);
        EXPECT_EQ(phone.call({{"op", "open"}, {"text", next_frame().dump()}})["type"], "e2e.ready");
        complete_rekey(phone, revealed["sid"]);
        return revealed["sid"];
    }
    // The phone answers the re-key frame that the relay carries next; this computer takes
    // the acknowledgement as the inbound dispatch would and sends its "e2e.ready".
    void complete_rekey(test::PhoneSim& phone, const std::string& sid) {
        auto rekey = phone.call({{"op", "open"}, {"text", next_frame().dump()}});
        ASSERT_EQ(rekey["type"], "e2e.rekey");
        auto answer = phone.call({{"op", "rekey"}, {"plaintext", rekey["plaintext"]}});
        std::string ack_text;
        {
            auto held = e2e->lock();
            auto opened = e2e::open_envelope(*held, answer["envelope"].get<std::string>(), e2e::Channel::Relay, "e2e.rekey.ack", std::nullopt);
            ASSERT_TRUE(opened) << static_cast<int>(opened.error());
            EXPECT_EQ(opened->sid, sid);
            ack_text.assign(opened->plaintext.begin(), opened->plaintext.end());
        }
        auto done = e2e_sessions::handle_rekey_ack(*app, sid, json::parse(ack_text));
        ASSERT_EQ(done.kind, e2e_sessions::RekeyAck::Kind::Ready) << done.error;
        ASSERT_TRUE(relay::send_frame(*relay_state, *done.ready));
        auto ready = phone.call({{"op", "open"}, {"text", next_frame().dump()}});
        EXPECT_EQ(ready["type"], "e2e.ready");
        EXPECT_EQ(json::parse(ready["plaintext"].get<std::string>())["epoch"], rekey["epoch"].get<int>() + 1);
    }
    std::expected<e2e::Opened, e2e::OpenError> open(const std::string& envelope, e2e::Channel ch, const std::string& type,
                                                    std::optional<std::string_view> job = std::nullopt) {
        auto held = e2e->lock();
        return e2e::open_envelope(*held, envelope, ch, type, job);
    }

    test::LoopbackRelay relay;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> db_state;
    std::shared_ptr<e2e_sessions::E2eReplayState> e2e;
    std::shared_ptr<relay::RelayState> relay_state;
};

TEST_F(PhoneLink, ANewPhoneIsPairedThroughTheBridgeAndItsSessionMovesOn) {
    shell::Bridge bridge(app.get(), &app->events(), app::dispatch_command, BRIDGE_KEY);
    ASSERT_TRUE(bridge.start(0));
    bridge.open_commands();
    EventStream events(bridge.port());
    httplib::Client client("127.0.0.1", bridge.port());
    client.set_read_timeout(60, 0);

    test::PhoneSim phone;
    phone.call({{"op", "keys"}});
    auto revealed = offer_and_reveal(phone, "phone-anna");
    ASSERT_TRUE(events.wait_for("event: phone-pair-offer"));
    auto offer = events.last("phone-pair-offer");
    EXPECT_EQ(offer["pairing_code"], revealed["pairing_code"]);
    EXPECT_EQ(offer["confirmed"], false);

    // The phone confirms first: nothing to activate yet, the interface is told to look again.
    deliver("pairing.confirm", phone.call({{"op", "confirm"}})["payload"]);
    ASSERT_TRUE(events.wait_for("event: phone-pairing-changed"));
    auto state = client.Post("/ipc/phone_pairing_state", {{"X-QIR-Key", BRIDGE_KEY}}, "{}", "application/json");
    ASSERT_TRUE(state);
    EXPECT_EQ(json::parse(state->body)["offers"][0]["confirmed"], true);

    // The user trusts it on this computer: the owner confirms, the session is activated.
    // The server-keyed relay still has its key, yet an activated phone is told nothing on it.
    relay::LegacyKey legacy{};
    legacy.fill(3);
    *relay_state->legacy_key.lock() = legacy;
    auto confirmed = client.Post("/ipc/phone_pair_confirm", {{"X-QIR-Key", BRIDGE_KEY}},
                                 json{{"offerId", offer["id"]}}.dump(), "application/json");
    ASSERT_TRUE(confirmed);
    ASSERT_EQ(confirmed->status, 200) << confirmed->body;
    EXPECT_EQ(json::parse(confirmed->body)["fingerprint"], offer["fingerprint"]);
    ASSERT_TRUE(events.wait_for("event: phone-pairing-changed", 2));

    const std::string sid = revealed["sid"];
    EXPECT_FALSE(*relay_state->legacy_key.lock()) << "activation forgets the legacy keys";
    EXPECT_EQ(settings::get_string(*app, "e2e_legacy_disabled"), "true");
    auto ready = phone.call({{"op", "open"}, {"text", next_frame().dump()}});
    EXPECT_EQ(ready["type"], "e2e.ready");
    EXPECT_EQ(ready["ctr"], 1);
    EXPECT_EQ(ready["plaintext"], R"({"epoch":0})");
    complete_rekey(phone, sid);
    {
        auto held = e2e->lock();
        EXPECT_EQ((*e2e_sessions::load_sessions(*held))->at(sid).epoch, 1u) << "both sides at epoch 1";
    }

    // Epoch 0 is still open as the previous epoch; a replay is refused.
    auto previous = phone.call({{"op", "seal"}, {"type", "command"}, {"epoch", 0}, {"plaintext", R"({"text":"hi"})"}})["envelope"];
    ASSERT_TRUE(open(previous, e2e::Channel::Relay, "command"));
    EXPECT_EQ(open(previous, e2e::Channel::Relay, "command").error(), e2e::OpenError::Replay);

    // One more re-key: epoch 1 becomes the previous one and epoch 0 closes.
    {
        auto held = e2e->lock();
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
        auto started = e2e_sessions::start_rekey(*held, sid, static_cast<std::uint64_t>(now));
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(relay::send_frame(*relay_state, *started));
    }
    complete_rekey(phone, sid);
    auto older = phone.call({{"op", "seal"}, {"type", "command"}, {"epoch", 0}, {"plaintext", "{}"}})["envelope"];
    EXPECT_EQ(open(older, e2e::Channel::Relay, "command").error(), e2e::OpenError::NotAccepted);
    EXPECT_TRUE(open(phone.call({{"op", "seal"}, {"type", "command"}, {"epoch", 1}, {"plaintext", "{}"}})["envelope"],
                     e2e::Channel::Relay, "command"));

    // A job prompt opens again for its own job only.
    auto prompt = phone.call({{"op", "seal"}, {"type", "job.prompt"}, {"ch", "job"}, {"plaintext", "summarise the week"}})["envelope"];
    auto first = open(prompt, e2e::Channel::Job, "job.prompt", "job-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->plaintext.begin(), first->plaintext.end()), "summarise the week");
    EXPECT_TRUE(open(prompt, e2e::Channel::Job, "job.prompt", "job-1"));
    EXPECT_EQ(open(prompt, e2e::Channel::Job, "job.prompt", "job-2").error(), e2e::OpenError::Replay);

    // Unpairing tells the phone in its own session before the session goes.
    auto unpaired = client.Post("/ipc/phone_unpair", {{"X-QIR-Key", BRIDGE_KEY}}, json{{"fingerprint", offer["fingerprint"]}}.dump(),
                                "application/json");
    ASSERT_TRUE(unpaired);
    ASSERT_EQ(unpaired->status, 200) << unpaired->body;
    auto revoked = phone.call({{"op", "open"}, {"text", next_frame().dump()}});
    EXPECT_EQ(revoked["type"], "e2e.revoked");
    EXPECT_EQ(revoked["plaintext"], "{}");
    {
        auto held = e2e->lock();
        EXPECT_TRUE(relay::session_targets(*held).empty());
    }
    bridge.stop();
}

TEST_F(PhoneLink, SendToPhonesSealsOneFramePerPhoneInSessionOrder) {
    test::PhoneSim anna, ben;
    const std::string sid_a = pair_trusted(anna, "phone-anna");
    const std::string sid_b = pair_trusted(ben, "phone-ben");
    auto sent = relay::send_to_phones(*app, "approval.request", json{{"id", "a-1"}, {"tool_name", "send_email"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, 2u);
    json first = next_frame(), second = next_frame();
    const auto& [low, high] = sid_a < sid_b ? std::pair{&anna, &ben} : std::pair{&ben, &anna};
    EXPECT_EQ(first["target_device_id"], low == &anna ? "phone-anna" : "phone-ben") << "frames follow the session ids' order";
    for (auto [frame, phone] : {std::pair{first, low}, std::pair{second, high}}) {
        auto text = frame.dump();
        EXPECT_TRUE(text.starts_with(R"({"encrypted":true,"payload":"{\"v\":2,)")) << text;
        auto opened = phone->call({{"op", "open"}, {"text", text}});
        EXPECT_EQ(opened["type"], "approval.request");
        EXPECT_EQ(json::parse(opened["plaintext"].get<std::string>()), (json{{"id", "a-1"}, {"tool_name", "send_email"}}));
        EXPECT_EQ(phone->call({{"op", "open"}, {"text", (frame == first ? second : first).dump()}}, false)["ok"], false)
            << "a phone cannot open the other phone's frame";
    }

    // A failed send does not stop the next one; the first error is the answer.
    auto real = *relay_state->sender.lock();
    int calls = 0;
    *relay_state->sender.lock() = test::writer_fn([&](std::string_view text) -> Result<void> {
        if (++calls == 1) return fail("first write failed");
        return real->write_text(text);
    });
    auto failed = relay::send_to_phones(*app, "approval.request", json{{"id", "a-2"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "first write failed");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(high->call({{"op", "open"}, {"text", next_frame().dump()}})["type"], "approval.request") << "the second phone still got its frame";
    *relay_state->sender.lock() = real;

    // Frames sent from several threads at once arrive whole, one after another.
    constexpr int THREADS = 6;
    const std::string big(60000, 'x');
    std::vector<std::future<Result<std::size_t>>> sends;
    for (int i = 0; i < THREADS; ++i)
        sends.push_back(std::async(std::launch::async, [&, i] {
            return relay::send_to_phones(*app, "relay.text", json{{"n", i}, {"body", big}});
        }));
    for (auto& f : sends) EXPECT_EQ(f.get(), Result<std::size_t>(2u));
    std::set<int> seen_by_low, seen_by_high;
    for (int i = 0; i < 2 * THREADS; ++i) {
        auto frame = next_frame();
        auto* phone = frame["target_device_id"] == (low == &anna ? "phone-anna" : "phone-ben") ? low : high;
        auto opened = phone->call({{"op", "open"}, {"text", frame.dump()}});
        auto body = json::parse(opened["plaintext"].get<std::string>());
        EXPECT_EQ(body["body"], big);
        (phone == low ? seen_by_low : seen_by_high).insert(body["n"].get<int>());
    }
    EXPECT_EQ(seen_by_low.size(), static_cast<std::size_t>(THREADS));
    EXPECT_EQ(seen_by_high.size(), static_cast<std::size_t>(THREADS));
}

TEST_F(PhoneLink, WithoutASessionTheLegacyRelayServesUntilItsCutoff) {
    relay::LegacyKey key{};
    key.fill(0x5a);
    {
        *relay_state->legacy_key.lock() = key;
    }
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(relay::LEGACY_CUTOFF_UNIX - 1));
    auto sent = relay::send_to_phones(*app, "approval.request", json{{"id", "a-1"}});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, 1u);
    auto frame = next_frame();
    EXPECT_FALSE(frame.contains("target_device_id"));
    EXPECT_EQ(frame["type"], "approval.request");
    EXPECT_EQ(frame["encrypted"], true);
    relay::RelayMessage inbound;
    inbound.type = frame["type"];
    inbound.payload = frame["payload"];
    inbound.encrypted = true;
    EXPECT_EQ(relay::open_legacy_payload(inbound, key), (json{{"id", "a-1"}}));

    clock->set_wall(rt::WallTime{} + std::chrono::seconds(relay::LEGACY_CUTOFF_UNIX));
    auto retired = relay::send_to_phones(*app, "approval.request", json{{"id", "a-2"}});
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error(),
              "Not sent: no phone is paired with end-to-end encryption, and the server-keyed relay is retired. Pair your phone "
              "again from QIR Mobile → Settings.");
}

TEST_F(PhoneLink, AClosedConnectionRefusesToWrite) {
    auto connection = relay::WsConnection::connect({"127.0.0.1", std::to_string(relay.port()), "/ws/qir/relay/", {}});
    ASSERT_TRUE(connection) << connection.error();
    auto writer = (*connection)->writer();
    ASSERT_TRUE(writer->write_text("hello"));
    EXPECT_EQ(relay.next_message(), "hello");
    (*connection)->close();
    auto refused = writer->write_text("after");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The relay connection is closed.");
    EXPECT_FALSE(relay::WsConnection::connect({"127.0.0.1", "1", "/", {}})) << "nothing listens there";
}

}  // namespace
}  // namespace qir
