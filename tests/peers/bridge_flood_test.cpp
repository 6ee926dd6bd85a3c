// The real binary's bridge under hostile and heavy traffic from tests/peers/bridge_traffic:
// it keeps answering, keeps its memory, keeps its log and keeps running.
#include "peers/bridge_traffic.hpp"
#include "support/app_process.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace qir::test {
namespace {

using namespace std::chrono_literals;

class BridgeFlood : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::signal(SIGPIPE, SIG_IGN);
        // 2,700 held connections on each side of the loopback, in this process and the
        // program it starts (which inherits the limit).
        s_open_files = traffic::raise_open_files(8192);
    }

    void SetUp() override {
        m_app = std::make_unique<AppProcess>(m_home.path());
        ASSERT_TRUE(m_app->wait_ready()) << m_app->output();
        m_target = {m_app->port(), m_app->key()};
    }
    void TearDown() override {
        m_app->terminate();
        EXPECT_EQ(m_app->wait_exit(), 0) << "the program ended cleanly after the traffic";
    }

    bool alive() const { return m_app->invoke("is_admin_build").status == 200; }

    static inline std::size_t s_open_files = 0;
    TempDir m_home;
    std::unique_ptr<AppProcess> m_app;
    traffic::Target m_target;
};

TEST_F(BridgeFlood, CallsAreAnsweredWhileIdleSlowAndStreamingConnectionsAreHeld) {
    ASSERT_GE(s_open_files, 6000u) << "the flood needs more open files than this machine allows";
    auto idle = traffic::open_idle(m_target.port, 2000);
    auto slow = traffic::open_slow_senders(m_target.port, 200);
    auto streams = traffic::open_event_streams(m_target, 500);
    EXPECT_EQ(idle.fds.size(), 2000u);
    EXPECT_EQ(slow.fds.size(), 200u);
    EXPECT_EQ(streams.fds.size(), 500u) << "every event stream is served";
    traffic::trickle(slow);

    auto calls = traffic::call_many(m_target, "is_admin_build", 1000, 8, 60s);
    traffic::trickle(slow);
    EXPECT_EQ(calls.answered, 1000u);
    EXPECT_EQ(calls.failed, 0u);
    // Latency and memory while all of this is held are printed by bench/bridge.sh.
    EXPECT_EQ(streams.closed_by_server(), 0u) << "open event streams are not dropped while they are read";
}

TEST_F(BridgeFlood, KeylessBodiesAreRefusedAfterTheirHeadersAndCostNoMemory) {
    auto before = traffic::resident_bytes(m_app->pid());
    for (int i = 0; i < 3; ++i) {
        auto result = traffic::post_huge_keyless_body(m_target.port, 200u << 20, 200u << 20);
        EXPECT_EQ(result.status_before_body, 403) << "refused as soon as the headers were in";
        EXPECT_LT(result.body_bytes_taken, 64u << 20) << "the refused body is not read to its end";
    }
    auto after = traffic::resident_bytes(m_app->pid());
    EXPECT_LT(after, before + (8u << 20)) << "before " << before << " after " << after;
    EXPECT_TRUE(alive());
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(BridgeFlood, DeeplyNestedArgumentsAreRefusedWithATextAndTheProgramLives) {
    const std::string deep = nested(150'000);
    const std::string deep_text = "\"" + deep + "\"";  // the same document inside a JSON string
    struct Case {
        const char* command;
        std::string body;
        const char* text;
    };
    const Case cases[] = {
        {"diagnostics_bug_report", R"({"input":)" + deep + "}", "The command's arguments are nested more than 512 levels deep."},
        {"verify_run_receipt", R"({"receipt":)" + deep + "}", "The command's arguments are nested more than 512 levels deep."},
        {"get_audit_log", R"({"limit":)" + deep + "}", "The command's arguments are nested more than 512 levels deep."},
        {"save_qir_settings", R"({"settingsJson":)" + deep_text + "}", "The JSON document is nested more than 512 levels deep."},
        {"save_setting", R"({"key":"deep","value":)" + deep_text + "}", "The JSON document is nested more than 512 levels deep."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto answer = m_app->invoke(c.command, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.json(), nlohmann::json(c.text)) << answer.body.substr(0, 200);
        ASSERT_TRUE(alive());
    }
    // Documents as deep as the limit still work end to end.
    auto shallow = "\"" + nested(500) + "\"";
    EXPECT_EQ(m_app->invoke("save_setting", R"({"key":"nested","value":)" + shallow + "}").status, 200);
    EXPECT_EQ(m_app->invoke("get_setting_value", R"({"key":"nested"})").json(), nested(500));
}

TEST_F(BridgeFlood, RefusalsSayTheReadersOwnWordsNeverTheLibrarys) {
    struct Case {
        const char* command;
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {"get_setting_value", R"({"key":5})", "invalid args `key` for command `get_setting_value`: invalid type: integer `5`, expected a string"},
        {"get_setting_value", R"({"key":[1]})", "invalid args `key` for command `get_setting_value`: invalid type: sequence, expected a string"},
        {"get_setting_value", R"({"key":null})", "invalid args `key` for command `get_setting_value`: invalid type: unit value, expected a string"},
        {"save_setting", R"({"key":"k","value":{"a":1}})", "invalid args `value` for command `save_setting`: invalid type: map, expected a string"},
        {"set_granted_file_roots", R"({"roots":"/tmp"})",
         "invalid args `roots` for command `set_granted_file_roots`: invalid type: string \"/tmp\", expected a sequence"},
        {"set_granted_file_roots", R"({"roots":["/tmp",7]})",
         "invalid args `roots` for command `set_granted_file_roots`: invalid type: integer `7`, expected a string"},
        {"log_client_event", R"({"level":true,"message":"m"})",
         "invalid args `level` for command `log_client_event`: invalid type: boolean `true`, expected a string"},
        {"phone_pair_dismiss", R"({"offerId":1.5})",
         "invalid args `offerId` for command `phone_pair_dismiss`: invalid type: floating point `1.5`, expected a string"},
        {"qa_run_acceptance", R"({"testId":{}})", "invalid args `testId` for command `qa_run_acceptance`: invalid type: map, expected a string"},
        // A repeated member is refused before any reader, at any depth: never the last one kept.
        {"get_setting_value", R"({"key":"a","key":"b"})", "invalid args `key` for command `get_setting_value`: the member is given twice."},
        {"save_setting", R"({"key":"k","value":"v","extra":[{"n":1,"n":1}]})",
         "invalid args `n` for command `save_setting`: the member is given twice."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.body);
        auto answer = m_app->invoke(c.command, c.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.json(), nlohmann::json(c.text));
        EXPECT_EQ(answer.body.find("json.exception"), std::string::npos);
    }
}

TEST_F(BridgeFlood, AssetMissesCannotWipeOrForgeTheLog) {
    // Key-less GETs of long paths with bytes that must not reach the log as they are, and one
    // whose decoded path would start a log line of its own.
    auto get = [&](const std::string& path) {
        int fd = traffic::connect_to(m_target.port);
        auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, m_target.port);
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        auto status = traffic::read_response(fd).status;
        ::close(fd);
        return status;
    };
    EXPECT_EQ(get("/%0aFORGED-LINE"), 200);
    const std::string path = "/%00%ff%1b[31m" + std::string(7 * 1024, 'x');
    for (int i = 0; i < 200; ++i) ASSERT_EQ(get(path + std::to_string(i)), 200) << "the page still answers routes it does not know";
    auto log = read_file(m_app->data_dir() / "logs" / "QIR Desktop.log");
    EXPECT_NE(log.find("[bridge] listening on"), std::string::npos) << "the start-up records are still there";
    std::istringstream lines(log);
    std::string line;
    int misses = 0;
    while (std::getline(lines, line)) {
        EXPECT_FALSE(line.starts_with("FORGED-LINE")) << "a path cannot start a log line of its own";
        if (line.find("[assets] asset not found") == std::string::npos) continue;
        ++misses;
        EXPECT_LT(line.size(), 300u) << "a miss is logged cut short";
        for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "a miss is logged escaped: " << line;
        EXPECT_TRUE(line.find("\\x0aFORGED-LINE") != std::string::npos || line.find("\\x00\\xff\\x1b[31mxxx") != std::string::npos) << line;
    }
    EXPECT_GE(misses, 1);
    EXPECT_LE(misses, 10) << "misses are logged only so often";
}

}  // namespace
}  // namespace qir::test
