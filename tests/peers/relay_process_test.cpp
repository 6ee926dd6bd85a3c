// The real program in --headless mode, signed in through a private gnome-keyring, with its
// account service address on the loopback relay: it connects at start-up, announces the
// connection on /events, keeps the token out of its log, and reconnects after a drop. A fresh
// installation asked for the relay's status, as a new user's window would ask.
#include "support/app_process.hpp"
#include "support/keyring_session.hpp"
#include "support/phone_peers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <regex>

namespace qir {
namespace {

using nlohmann::json;

constexpr const char* ACCESS_TOKEN = "relay-access token&x=1";

// The "relay-status" events the process announced until `enough` says so (or 45 s passed).
std::vector<json> relay_statuses(const test::AppProcess& app, const std::function<bool(const std::vector<json>&)>& enough,
                                 const std::function<void()>& meanwhile = {}) {
    httplib::Client client("127.0.0.1", app.port());
    client.set_read_timeout(std::chrono::seconds(60));
    std::promise<std::vector<json>> seen;
    std::thread helper;  // runs `meanwhile` once the stream is open
    std::thread reader([&] {
        std::string buffer;
        std::vector<json> found;
        bool started = false;
        client.Get("/events", {{"X-QIR-Key", app.key()}}, [&](const char* data, size_t size) {
            buffer.append(data, size);
            found.clear();
            for (auto at = buffer.find("event: relay-status\ndata: "); at != std::string::npos;
                 at = buffer.find("event: relay-status\ndata: ", at + 1)) {
                const auto start = at + 26;
                const auto end = buffer.find('\n', start);
                if (end == std::string::npos) break;
                found.push_back(json::parse(buffer.substr(start, end - start), nullptr, false));
            }
            if (!started && buffer.find(": connected") != std::string::npos) {
                started = true;
                if (meanwhile) helper = std::thread(meanwhile);
            }
            return !enough(found);
        });
        seen.set_value(found);
    });
    auto future = seen.get_future();
    if (future.wait_for(std::chrono::seconds(45)) != std::future_status::ready) client.stop();
    reader.join();
    if (helper.joinable()) helper.join();
    return future.get();
}

TEST(RelayProcess, TheHeadlessProgramConnectsAndReconnects) {
    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    test::LoopbackRelay relay;
    ASSERT_EQ(keyring.store_vault(json{{"auth.access_token", ACCESS_TOKEN}}.dump()), "");
    const auto data_dir = dir.path() / "home" / "data" / "com.torvan.qirdesktop";
    std::filesystem::create_directories(data_dir);
    test::write_file(data_dir / "settings.json", json{{"api_base_url", relay.base_url()}}.dump());

    test::AppProcess app(dir.path() / "home", {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();

    auto upgrade = relay.next_event("upgrade", std::chrono::seconds(40));
    ASSERT_TRUE(upgrade) << app.output();
    EXPECT_EQ((*upgrade)["authorization"], std::string("Bearer ") + ACCESS_TOKEN);
    EXPECT_EQ((*upgrade)["query"]["token"], ACCESS_TOKEN);
    EXPECT_EQ((*upgrade)["query"]["device_type"], "desktop");
    EXPECT_TRUE((*upgrade)["raw_query"].get<std::string>().starts_with("?token=relay-access%20token%26x%3D1&device_id=")) << *upgrade;
    const std::string device = (*upgrade)["query"]["device_id"];
    ASSERT_TRUE(relay.next_event("open"));

    // The drop and the new connection are on /events in order. The start-up connection may be
    // announced before anyone listens or just after: a first "connected" is allowed.
    const json connected{{"connected", true}, {"device_id", device}};
    const json dropped{{"connected", false}};
    auto reconnected = [&](const std::vector<json>& seen) {
        auto drop = std::ranges::find(seen, dropped);
        return drop != seen.end() && std::find(drop, seen.end(), connected) != seen.end();
    };
    auto statuses = relay_statuses(app, reconnected, [&] { relay.drop(); });
    if (!statuses.empty() && statuses.front() == connected) statuses.erase(statuses.begin());
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], dropped);
    EXPECT_EQ(statuses[1], connected);
    EXPECT_TRUE(relay.next_event("upgrade")) << "a second upgrade after the drop";

    app.terminate();
    app.wait_exit();
    std::string logged;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs")) logged += test::read_file(entry.path());
    EXPECT_NE(logged.find("[relay] Connected to relay server"), std::string::npos) << logged;
    for (const char* secret : {"relay-access", "relay-access%20token"}) EXPECT_EQ(logged.find(secret), std::string::npos) << "the token reached the log";
}

TEST(RelayProcess, AFreshInstallationReportsItsRelayStatus) {
    test::TempDir dir;
    test::AppProcess app(dir.path() / "home");
    ASSERT_TRUE(app.wait_ready()) << app.output();
    auto first = app.invoke("relay_status");
    ASSERT_EQ(first.status, 200) << first.body;
    const json status = first.json();
    EXPECT_EQ(status["connected"], false);
    EXPECT_EQ(status["e2e"], "none");
    EXPECT_EQ(status["sessions"], 0);
    EXPECT_EQ(status["encrypted"], false);
    EXPECT_TRUE(std::regex_match(status["device_id"].get<std::string>(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << status;
    EXPECT_EQ(app.invoke("relay_status").json()["device_id"], status["device_id"]);
    auto refused = app.invoke("relay_send", json{{"msgType", "approval.request"}, {"payload", json::object()}}.dump());
    EXPECT_NE(refused.status, 200);
    EXPECT_NE(refused.body.find("Not sent: that message type is not one the window may send."), std::string::npos) << refused.body;
    auto unsent = app.invoke("relay_send", json{{"msgType", "note.sent"}, {"payload", {{"a", 1}}}}.dump());
    EXPECT_NE(unsent.status, 200) << "no phone and no legacy key: nothing is sent in the clear";
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir
