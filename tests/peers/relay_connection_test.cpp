// The relay connection against the loopback relay (Node `ws`, plain or TLS with a test
// authority made with the openssl command at test time): the upgrade's token and query, the
// status events, the heartbeat, reconnection and the waits on the manual clock, the 404
// stop, a peer that never answers, a peer that stops reading (the write limit, then a new
// connection) or answers no ping (the idle limit), certificates that must not connect, and a
// host name that does not resolve (in a network namespace of its own).
#include "phone/relay.hpp"
#include "phone/relay_commands.hpp"

#include "core/log.hpp"
#include "phone/relay_connection.hpp"
#include "phone/relay_socket.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/inside.hpp"
#include "support/phone_peers.hpp"
#include "support/run_program.hpp"
#include "workflows/loop_timing.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <future>
#include <thread>

namespace qir::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* TOKEN = "tok en&device_id=evil";

class RelayConnection : public test::LoopTiming {
protected:
    void SetUp() override {
        test::LoopTiming::SetUp();
        log::configure({.file = log_file, .max_file_bytes = 1 << 20, .to_stdout = false});
        test::install_memory_vault(json{{"auth.access_token", TOKEN}}.dump());
        state = app.state().manage(std::make_shared<RelayState>());
        app.events().listen([this](const shell::Event& e) {
            if (e.name != "relay-status") return;
            std::lock_guard guard(m_lock);
            m_statuses.push_back(json::parse(e.payload_json));
            m_changed.notify_all();
        });
    }
    void TearDown() override {
        test::LoopTiming::TearDown();  // stops the loop, which closes a live connection
        // Every connection's reading task has announced its end: none uses the application now.
        std::unique_lock guard(m_lock);
        m_changed.wait_for(guard, 20s, [&] {
            const auto opened = std::ranges::count(m_statuses, true, [](const json& s) { return s.value("connected", false); });
            const auto closed = std::ranges::count(m_statuses, json{{"connected", false}});
            return opened == closed;
        });
        guard.unlock();
        log::configure({.file = {}, .to_stdout = true});
        test::install_memory_vault();
    }
    // Waits (in real time: the socket is real) until `count` status events arrived.
    std::vector<json> statuses(std::size_t count) {
        std::unique_lock guard(m_lock);
        m_changed.wait_for(guard, 20s, [&] { return m_statuses.size() >= count; });
        return m_statuses;
    }
    std::size_t status_count() {
        std::lock_guard guard(m_lock);
        return m_statuses.size();
    }
    std::string logged() const { return std::filesystem::exists(log_file) ? test::read_file(log_file) : std::string(); }
    // Waits (in real time: the connection's end runs on its reading task) until the loop has
    // begun its `count`th wait to reconnect, which it logs once the wait runs: only then does
    // moving the clock count towards it.
    bool reconnect_waits(std::size_t count) {
        auto begun = [&] {
            const std::string text = logged();
            std::size_t found = 0;
            for (auto at = text.find("[relay] Reconnecting in"); at != std::string::npos; at = text.find("[relay] Reconnecting in", at + 1)) ++found;
            return found >= count;
        };
        for (int i = 0; i < 4000 && !begun(); ++i) std::this_thread::sleep_for(5ms);
        return begun();
    }

    const std::filesystem::path log_file = dir.path() / "relay.log";

    std::shared_ptr<RelayState> state;

private:
    std::mutex m_lock;  // guards m_statuses
    std::condition_variable m_changed;
    std::vector<json> m_statuses;
};

TEST(RelayUrl, TheEndpointAndItsQuery) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    struct Case {
        const char* base;
        const char* url;
    };
    const Case cases[] = {
        {"https://api.example.com/api", "wss://api.example.com/ws/qir/relay/"},
        {"http://127.0.0.1:8000/", "ws://127.0.0.1:8000/ws/qir/relay/"},
        {"https://api.example.com/api/", "wss://api.example.com/api/ws/qir/relay/"},
        {"https://api.example.com/api/api", "wss://api.example.com/ws/qir/relay/"},
        {"https://x.example/a?next=http://y.example", "wss://x.example/a?next=ws://y.example/ws/qir/relay/"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(settings::write_string(app, "api_base_url", c.base));
        EXPECT_EQ(relay_url(app), c.url) << c.base;
    }
    ASSERT_TRUE(settings::store_delete(app, "api_base_url"));
    EXPECT_EQ(relay_url(app), "wss://api.torvan.ai/ws/qir/relay/");
    EXPECT_EQ(connection_url("wss://h/ws/qir/relay/", "a b&c=d/é", "id-1"),
              "wss://h/ws/qir/relay/?token=a%20b%26c%3Dd%2F%C3%A9&device_id=id-1&device_type=desktop");
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(host)) << host;
    for (const char* host : {"relay.example", "128.0.0.1", "127.0.0.1.example", "localhost.example", "10.0.0.1"})
        EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST_F(RelayConnection, ConnectsWithTheTokenBeatsAndReconnectsAfterADrop) {
    test::LoopbackRelay relay;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", relay.base_url() + "/"));
    const std::string device = device_id(app);

    keep(run_relay_loop(app, connect_once));
    advance_to(0s);
    auto first = statuses(1);
    ASSERT_EQ(first.at(0), (json{{"connected", true}, {"device_id", device}}));
    EXPECT_TRUE(is_connected(*state));
    auto upgrade = relay.next_event("upgrade");
    ASSERT_TRUE(upgrade);
    EXPECT_EQ((*upgrade)["authorization"], std::string("Bearer ") + TOKEN);
    EXPECT_EQ((*upgrade)["query"], (json{{"token", TOKEN}, {"device_id", device}, {"device_type", "desktop"}})) << "the token cannot add to the query";
    EXPECT_EQ((*upgrade)["raw_query"], "?token=tok%20en%26device_id%3Devil&device_id=" + device + "&device_type=desktop");
    ASSERT_TRUE(relay.next_event("key-request")) << "the legacy key is fetched before connecting";

    advance_to(29s);
    EXPECT_FALSE(relay.next_message(300ms)) << "no heartbeat before 30 s";
    advance_to(30s);
    EXPECT_EQ(relay.next_message(), std::string(HEARTBEAT_FRAME));

    // A drop: one {"connected": false}, then a new connection one second later.
    relay.drop();
    auto dropped = statuses(2);
    EXPECT_EQ(dropped.at(1), (json{{"connected", false}}));
    EXPECT_FALSE(is_connected(*state));
    EXPECT_EQ(ws_send(*state, "x").error(), "Relay not connected");
    ASSERT_TRUE(reconnect_waits(1));
    const std::string at_drop = logged();
    EXPECT_LT(at_drop.find("[relay] Disconnected from relay server"), at_drop.find("[relay] Reconnecting in 1s..."))
        << "the drop is told before the wait begins";
    const rt::Duration dropped_at = now();
    advance_to(dropped_at + 999ms);
    EXPECT_EQ(status_count(), 2u);
    advance_to(dropped_at + 1s);
    EXPECT_EQ(statuses(3).at(2)["connected"], true);
    advance_to(dropped_at + 1s + 29s);
    EXPECT_FALSE(relay.next_message(300ms)) << "the old heartbeat ended with its connection";
    advance_to(dropped_at + 1s + 30s);
    EXPECT_EQ(relay.next_message(), std::string(HEARTBEAT_FRAME));

    // A close frame from the server ends the connection the same way.
    relay.close_all();
    EXPECT_EQ(statuses(4).at(3), (json{{"connected", false}}));

    const std::string text = logged();
    EXPECT_NE(text.find("[relay] Connected to relay server"), std::string::npos) << text;
    EXPECT_NE(text.find("[relay] Server closed connection"), std::string::npos) << text;
    for (const char* secret : {"tok en", "tok%20en"}) EXPECT_EQ(text.find(secret), std::string::npos) << "the token reached the log";
}

TEST_F(RelayConnection, TheHourlyUpkeepFollowsTheHundredAndTwentiethBeat) {
    test::LoopbackRelay relay;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", relay.base_url()));
    keep(run_relay_loop(app, connect_once));
    advance_to(0s);
    ASSERT_EQ(statuses(1).at(0)["connected"], true);
    ASSERT_TRUE(relay.next_event("key-request"));
    for (int beat = 1; beat <= 119; ++beat) {
        advance_to(beat * 30s);
        ASSERT_EQ(relay.next_message(), std::string(HEARTBEAT_FRAME)) << beat;
    }
    EXPECT_EQ(relay.count("key-request"), 1u);
    advance_to(120 * 30s);
    EXPECT_TRUE(relay.next_event("key-request")) << "the key fetch after beat 120";
}

TEST_F(RelayConnection, OnlyA404HandshakeEndsTheLoop) {
    test::LoopbackRelay relay;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", relay.base_url()));
    relay.set_upgrade("404");
    rt::Timer loop = keep(run_relay_loop(app, connect_once));
    advance_to(0s);
    auto events = statuses(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (json{{"connected", false},
                               {"fatal", true},
                               {"reason", "endpoint-missing"},
                               {"detail", relay_url(app) + " returned 404 — the server has no relay endpoint."}}));
    EXPECT_TRUE(loop.stopped());
    advance(1h);
    EXPECT_EQ(status_count(), 1u);
}

TEST_F(RelayConnection, FailedConnectionsWaitLongerEachTime) {
    // Nothing listens on this port: every attempt is refused at once.
    ASSERT_TRUE(settings::write_string(app, "api_base_url", "http://127.0.0.1:9"));
    rt::Timer loop = keep(run_relay_loop(app, connect_once));
    const std::vector<rt::Duration> attempts{0s, 1s, 3s, 8s, 18s, 48s, 108s, 168s};
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (attempts[i] > 0s) {
            advance_to(attempts[i] - 1ms);
            ASSERT_EQ(status_count(), i) << "an attempt before " << attempts[i].count() << " ms";
        }
        advance_to(attempts[i]);
        ASSERT_EQ(status_count(), i + 1) << "no attempt at " << attempts[i].count() << " ms";
    }
    auto last = statuses(attempts.size()).back();
    EXPECT_EQ(last["reason"], "connect-failed");
    EXPECT_EQ(last["fatal"], false);
    EXPECT_FALSE(loop.stopped());
}

TEST_F(RelayConnection, APeerThatNeverAnswersCountsAsFailedAfterThirtySeconds) {
    test::LoopbackRelay relay;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", relay.base_url()));
    relay.set_upgrade("hang");
    keep(run_relay_loop(app, connect_once));
    ASSERT_TRUE(relay.next_event("upgrade"));  // the attempt waits for its answer now
    m_clock->advance(29s);
    EXPECT_EQ(status_count(), 0u);
    m_clock->advance(1s);
    auto failed = statuses(1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["reason"], "connect-failed");
    EXPECT_EQ(failed[0]["detail"], std::string(CONNECT_TIMED_OUT));
    rt::settle();  // the attempt has ended and its wait is running
    relay.set_upgrade("accept");
    advance(1s);
    EXPECT_EQ(statuses(2).at(1)["connected"], true) << "the next attempt connects";
}

TEST_F(RelayConnection, AnUnencryptedRelayOffThisComputerIsRefused) {
    ASSERT_TRUE(settings::write_string(app, "api_base_url", "http://relay.example"));
    keep(run_relay_loop(app, connect_once));
    advance_to(0s);
    auto refused = statuses(1);
    EXPECT_EQ(refused.at(0)["reason"], "connect-failed");
    EXPECT_EQ(refused.at(0)["detail"],
              "The relay address is not encrypted (ws://) and not on this computer: the sign-in token is not sent over it.");
}

// ---- a relay that stops reading ----

TEST_F(RelayConnection, ARelayThatStopsReadingIsDroppedAtTheWriteLimitAndMadeAgain) {
    test::LoopbackRelay relay;
    ASSERT_TRUE(settings::write_string(app, "api_base_url", relay.base_url()));
    relay.queue_key_reply(200, json{{"key", std::string(44 - 1, 'A') + "="}}.dump());
    keep(run_relay_loop(app, connect_once));
    advance_to(0s);
    ASSERT_EQ(statuses(1).at(0)["connected"], true);
    ASSERT_TRUE(relay_send(app, "chat.note", json{{"text", "before"}}));
    ASSERT_TRUE(relay.next_message()) << "the link works before the stall";

    // The relay keeps the connection open and reads nothing: the socket's buffers fill, and a
    // send then waits. Each turn moves the clock past the write limit, which ends a write
    // that is waiting and leaves writes that went through alone.
    relay.stall();
    const json large{{"text", std::string(1 << 20, 'x')}};
    auto sending = std::async(std::launch::async, [&] {
        for (int i = 0; i < 256; ++i)
            if (auto sent = relay_send(app, "chat.note", large); !sent) return sent.error();
        return std::string("every send went through");
    });
    // Not settled: the heartbeat's timer run may itself be waiting on the stalled socket.
    for (int turn = 0; turn < 600 && sending.wait_for(50ms) != std::future_status::ready; ++turn) m_clock->advance(WRITE_TIME_LIMIT);
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready) << "a send still waits on the stalled relay";
    EXPECT_EQ(sending.get(), std::string(WRITE_STALLED));
    EXPECT_EQ(statuses(2).at(1), (json{{"connected", false}})) << "the stalled link is reported down";
    EXPECT_FALSE(is_connected(*state));
    EXPECT_EQ(relay_send(app, "chat.note", json{{"text", "x"}}).error(), "Relay not connected") << "a send now fails at once";

    ASSERT_TRUE(reconnect_waits(1));
    advance(RECONNECT_DELAYS[0]);
    ASSERT_EQ(statuses(3).at(2)["connected"], true) << "the link is made again";
    ASSERT_TRUE(relay_send(app, "chat.note", json{{"text", "after"}}));
    // The small frame, not one of the large ones the stalled connection never took.
    bool arrived = false;
    while (!arrived) {
        auto message = relay.next_message();
        if (!message) break;
        arrived = message->size() < 4096;
    }
    EXPECT_TRUE(arrived) << "a send after the reconnection reaches the relay";
}

TEST(RelaySocket, ARelayThatAnswersNothingEndsTheConnectionAtTheIdleLimit) {
    test::LoopbackRelay relay;
    WsEndpoint endpoint{"127.0.0.1", std::to_string(relay.port()), "/ws/qir/relay/?device_id=d", {}};
    endpoint.idle_limit = 2s;
    auto connection = WsConnection::connect(endpoint);
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(relay.next_event("open"));
    relay.stall();
    auto reading = std::async(std::launch::async, [&] { return (*connection)->read(); });
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "the reader still waits on a relay that answers no ping";
    EXPECT_NE(reading.get().kind, WsFrame::Kind::Text);
}

// ---- TLS ----

class RelayTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {}
    void SetUp() override {
        auto openssl = [&](const std::vector<std::string>& args) {
            std::vector<std::string> command{"openssl"};
            command.insert(command.end(), args.begin(), args.end());
            auto run = test::run_program(command);
            ASSERT_EQ(run.status, 0) << run.errors;
        };
        const auto p = [&](const char* name) { return (dir.path() / name).string(); };
        for (const char* ca : {"ca", "other-ca"})
            openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                     std::string("/CN=QIR test ") + ca, "-keyout", p((std::string(ca) + ".key").c_str()), "-out",
                     p((std::string(ca) + ".pem").c_str())});
        struct Leaf {
            const char* name;
            const char* san;
            const char* ca;
        };
        for (const Leaf& leaf : {Leaf{"good", "DNS:localhost,IP:127.0.0.1", "ca"}, Leaf{"other-host", "DNS:relay.example", "ca"},
                                 Leaf{"foreign", "DNS:localhost,IP:127.0.0.1", "other-ca"}}) {
            const std::string name = leaf.name;
            openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + name, "-keyout",
                     p((name + ".key").c_str()), "-out", p((name + ".csr").c_str())});
            test::write_file(dir.path() / (name + ".ext"), std::string("subjectAltName=") + leaf.san + "\n");
            openssl({"x509", "-req", "-in", p((name + ".csr").c_str()), "-CA", p((std::string(leaf.ca) + ".pem").c_str()), "-CAkey",
                     p((std::string(leaf.ca) + ".key").c_str()), "-CAcreateserial", "-days", "2", "-extfile", p((name + ".ext").c_str()),
                     "-out", p((name + ".pem").c_str())});
        }
        ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    std::expected<std::shared_ptr<WsConnection>, ConnectFailure> connect(const test::LoopbackRelay& relay, const std::string& host) {
        return WsConnection::connect({host, std::to_string(relay.port()), "/ws/qir/relay/?device_id=d", {}, /*tls=*/true});
    }

    test::TempDir dir;
};

TEST_F(RelayTls, OnlyTheRightHostFromATrustedAuthorityConnects) {
    test::LoopbackRelay good(dir.path() / "good.key", dir.path() / "good.pem");
    auto connection = connect(good, "localhost");
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->writer()->write_text("over tls"));
    EXPECT_EQ(good.next_message(), "over tls");
    (*connection)->close();

    test::LoopbackRelay other_host(dir.path() / "other-host.key", dir.path() / "other-host.pem");
    auto wrong_name = connect(other_host, "localhost");
    ASSERT_FALSE(wrong_name);
    EXPECT_EQ(other_host.count("open"), 0u);
    test::LoopbackRelay other_ca(dir.path() / "foreign.key", dir.path() / "foreign.pem");
    auto untrusted = connect(other_ca, "localhost");
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().text.find("certificate verify failed"), std::string::npos) << untrusted.error();
    EXPECT_EQ(other_ca.count("open"), 0u);
}

TEST_F(RelayTls, TheLoopConnectsOverWssAndRefusesAnUntrustedPeer) {
    test::LoopbackRelay good(dir.path() / "good.key", dir.path() / "good.pem");
    test::LoopbackRelay untrusted(dir.path() / "foreign.key", dir.path() / "foreign.pem");
    test::TempDir data;
    shell::App app{shell::Paths{data.path(), data.path() / "logs"}};
    test::install_memory_vault(json{{"auth.access_token", "t"}}.dump());
    auto state = app.state().manage(std::make_shared<RelayState>());
    std::mutex lock;
    std::condition_variable changed;
    std::vector<json> seen;
    app.events().listen([&](const shell::Event& e) {
        if (e.name != "relay-status") return;
        std::lock_guard guard(lock);
        seen.push_back(json::parse(e.payload_json));
        changed.notify_all();
    });
    auto next_status = [&](std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 20s, [&] { return seen.size() >= count; });
        return seen.size() >= count ? seen[count - 1] : json();
    };
    for (auto [relay, connects] : {std::pair{&untrusted, false}, std::pair{&good, true}}) {
        const std::size_t before = seen.size();
        ASSERT_TRUE(settings::write_string(app, "api_base_url", "https://localhost:" + std::to_string(relay->port())));
        rt::Timer loop = run_relay_loop(app, connect_once);
        auto status = next_status(before + 1);
        EXPECT_EQ(status["connected"], connects) << status;
        if (!connects) { EXPECT_EQ(status["reason"], "connect-failed"); }
        loop.stop();
        if (connects) { EXPECT_EQ(next_status(before + 2)["connected"], false) << "stopping the loop closes its connection"; }
    }
    test::install_memory_vault();
}

// ---- a name that does not resolve ----

constexpr const char* DNS_SUITE = "DISABLED_RelayDnsInside";

TEST(RelayDns, AHostThatDoesNotResolveIsNotAMissingEndpoint) {
    auto run = test::run_inside_own_network(DNS_SUITE);
    EXPECT_EQ(test::check_inside_run(run, 1), "");
}

class DISABLED_RelayDnsInside : public RelayConnection {
protected:
    void SetUp() override {
        if (!test::inside(DNS_SUITE)) GTEST_SKIP() << "runs inside RelayDns's network namespace";
        ASSERT_TRUE(test::loopback_up());
        RelayConnection::SetUp();
    }
};

TEST_F(DISABLED_RelayDnsInside, TheLoopKeepsTrying) {
    ASSERT_TRUE(settings::write_string(app, "api_base_url", "https://relay.invalid"));
    rt::Timer loop = keep(run_relay_loop(app, connect_once));
    advance_to(0s);
    advance_to(1s);
    auto seen = statuses(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& status : seen) {
        EXPECT_EQ(status["reason"], "connect-failed") << status;
        EXPECT_EQ(status["fatal"], false);
    }
    EXPECT_FALSE(loop.stopped());
}

}  // namespace
}  // namespace qir::relay
