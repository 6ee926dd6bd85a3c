// The command bridge as the interface sees it: the real binary in --headless mode,
// driven over HTTP.
#include "support/app_process.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

namespace qir::test {
namespace {

class BridgeProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_home = new TempDir();
        s_app = new AppProcess(s_home->path());
        ASSERT_TRUE(s_app->wait_ready()) << s_app->output();
    }
    static void TearDownTestSuite() {
        s_app->terminate();
        s_app->wait_exit();
        delete s_app;
        delete s_home;
    }
    static inline TempDir* s_home = nullptr;
    static inline AppProcess* s_app = nullptr;
};

struct RejectionCase {
    const char* command;
    const char* body;
    int status;
    const char* text;
};

TEST_F(BridgeProcess, RejectsWithTheExactTexts) {
    const RejectionCase cases[] = {
        {"chat_cloud%20", "{}", 404, "Command chat_cloud  not found"},
        {"Chat_cloud", "{}", 404, "Command Chat_cloud not found"},
        {"chat_", "{}", 404, "Command chat_ not found"},
        {"GET_SETTING_VALUE", "{}", 404, "Command GET_SETTING_VALUE not found"},
        {"", "{}", 404, "Command  not found"},
        {"save_setting", "{}", 400, "invalid args `key` for command `save_setting`: command save_setting missing required key key"},
        {"save_setting", R"({"key":"a"})", 400, "invalid args `value` for command `save_setting`: command save_setting missing required key value"},
        {"save_setting", R"(["a","b"])", 400, "invalid args `key` for command `save_setting`: command save_setting missing required key key"},
        {"log_client_event", R"({"level":"info"})", 400,
         "invalid args `message` for command `log_client_event`: command log_client_event missing required key message"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = s_app->invoke(c.command, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.json(), nlohmann::json(c.text)) << answer.body;
    }
}

TEST_F(BridgeProcess, WrongArgumentTypeNamesKeyAndCommand) {
    for (const char* body : {R"({"key":5})", R"({"key":null})", R"({"key":["a"]})"}) {
        auto answer = s_app->invoke("get_setting_value", body);
        EXPECT_EQ(answer.status, 400);
        auto text = answer.json().get<std::string>();
        EXPECT_TRUE(text.starts_with("invalid args `key` for command `get_setting_value`: ")) << text;
    }
}

TEST_F(BridgeProcess, ArrayPayloadStillRunsCommandsWithoutArguments) {
    auto answer = s_app->invoke("is_admin_build", "[1,2]");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json(), false);
}

TEST_F(BridgeProcess, DropsCallsWithoutTheKey) {
    for (const char* key : {"", "00", "wrong-key"}) {
        auto answer = s_app->invoke("take_notices", "{}", {{"X-QIR-Key", key}});
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(answer.body, "") << "a caller without the key learns nothing";
    }
    auto stream = s_app->get("/events", {{"X-QIR-Key", "wrong"}});
    EXPECT_EQ(stream.status, 403);
}

TEST_F(BridgeProcess, RejectsForeignOriginOrHost) {
    auto own = "http://127.0.0.1:" + std::to_string(s_app->port());
    auto foreign_origin = s_app->invoke("take_notices", "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(foreign_origin.status, 403);
    EXPECT_EQ(foreign_origin.json(), "Command take_notices not allowed by ACL");
    auto rebinding = s_app->invoke("take_notices", "{}", {{"Host", "evil.example:" + std::to_string(s_app->port())}});
    EXPECT_EQ(rebinding.status, 403);
    EXPECT_EQ(rebinding.json(), "Command take_notices not allowed by ACL");
    auto same_origin = s_app->invoke("take_notices", "{}", {{"Origin", own}});
    EXPECT_EQ(same_origin.status, 200);
}

TEST_F(BridgeProcess, AnswersInlineAndTaskCommands) {
    auto notices = s_app->invoke("take_notices");  // inline
    EXPECT_EQ(notices.status, 200);
    EXPECT_TRUE(notices.json().is_array());
    auto saved = s_app->invoke("save_setting", R"({"key":"bridge_test","value":"ok"})");  // task
    EXPECT_EQ(saved.status, 200);
    EXPECT_EQ(saved.json(), nullptr);
    auto read = s_app->invoke("get_setting_value", R"({"key":"bridge_test","extra":1})");
    EXPECT_EQ(read.json(), "ok");
    auto absent = s_app->invoke("get_setting_value", R"({"key":"never_written"})");
    EXPECT_EQ(absent.json(), nullptr);
}

// The page, its workers and the event stream open many connections at once; none may be
// turned away while the server still has threads to answer them.
TEST_F(BridgeProcess, ManyKeptAliveConnectionsAtOnceAreAllAnswered) {
    constexpr int CONNECTIONS = 48;
    constexpr int CALLS = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        clients.emplace_back([&] {
            httplib::Client client("127.0.0.1", s_app->port());
            client.set_keep_alive(true);
            httplib::Headers headers{{"X-QIR-Key", s_app->key()}};
            for (int call = 0; call < CALLS; ++call) {
                auto res = client.Post("/ipc/is_admin_build", headers, "{}", "application/json");
                if (res && res->status == 200) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), CONNECTIONS * CALLS);
}

TEST_F(BridgeProcess, StreamsEvents) {
    httplib::Client client("127.0.0.1", s_app->port());
    client.set_read_timeout(20, 0);
    std::promise<std::string> received;
    std::atomic<bool> done{false};
    std::promise<void> connected;
    std::string buffer;
    bool connected_once = false;
    std::thread reader([&] {
        client.Get("/events", {{"X-QIR-Key", s_app->key()}}, [&](const char* data, size_t size) {
            buffer.append(data, size);
            if (!connected_once && buffer.find(": connected") != std::string::npos) {
                connected_once = true;
                connected.set_value();
            }
            // Set-up writes stores of its own while the stream opens; wait for this test's change.
            auto at = buffer.find("event: store://change\ndata: {\"exists\":true,\"key\":\"event_test\"");
            if (at != std::string::npos && buffer.find("\n\n", at) != std::string::npos) {
                received.set_value(buffer.substr(at));
                done = true;
                return false;
            }
            return true;
        });
        if (!done) received.set_value("");
    });
    ASSERT_EQ(connected.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(s_app->invoke("save_setting", R"({"key":"event_test","value":"v"})").status, 200);
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto event = future.get();
    reader.join();
    auto data_at = event.find("data: ");
    ASSERT_NE(data_at, std::string::npos) << event;
    auto payload = nlohmann::json::parse(event.substr(data_at + 6, event.find('\n', data_at) - data_at - 6));
    EXPECT_EQ(payload["key"], "event_test");
    EXPECT_EQ(payload["value"], "v");
}

TEST_F(BridgeProcess, ServesTheInterfaceWithoutTheKeyInTheLog) {
    auto page = s_app->get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<div id=\"root\">"), std::string::npos);
    auto log = read_file(s_app->data_dir() / "logs" / "QIR Desktop.log");
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(s_app->key()), std::string::npos);
    EXPECT_EQ(log.find("Interface:"), std::string::npos);
}

}  // namespace
}  // namespace qir::test
