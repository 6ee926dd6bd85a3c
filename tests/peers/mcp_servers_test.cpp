// The MCP client against real servers from npm on loopback: the reference server
// (server-everything) over stdio, streamable HTTP and SSE, the filesystem server, and an
// SDK-built server for requests from the server and a forgotten HTTP session.
#include "mcp/mcp.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_launch.hpp"
#include "mcp/tool_schema.hpp"

#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace qir::mcp {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

McpServerConfig stdio_config(const std::string& id, const fs::path& script, std::vector<std::string> more = {},
                             std::map<std::string, std::string> env = {}) {
    McpServerConfig config;
    config.id = id;
    config.name = id;
    config.transport = "stdio";
    config.command = "node";
    config.args.push_back(script.string());
    for (std::string& arg : more) config.args.push_back(std::move(arg));
    config.env = std::move(env);
    return config;
}

McpServerConfig remote_config(const std::string& id, const std::string& transport, const std::string& url) {
    McpServerConfig config;
    config.id = id;
    config.name = id;
    config.transport = transport;
    config.url = url;
    return config;
}

std::vector<std::string> tool_names(const LiveMcpServer& server) {
    std::vector<std::string> names;
    for (const ToolDefinition& tool : server.tools) names.push_back(tool.name);
    return names;
}

class McpPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    }
    void TearDown() override { rt::set_clock(nullptr); }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

// The three transports, one table: the same server, listed and called alike.
TEST_F(McpPeers, EverythingServerIsListedAndCalledOverEachTransport) {
    test::NodeServer http_server(test::everything_server(), {"streamableHttp"}, {{"PORT", std::to_string(test::free_port())}});
    std::string http_line = http_server.wait_for("listening on port");
    ASSERT_FALSE(http_line.empty());
    int http_port = std::atoi(http_line.substr(http_line.rfind(' ') + 1).c_str());
    int sse_port = test::free_port();
    test::NodeServer sse_server(test::everything_server(), {"sse"}, {{"PORT", std::to_string(sse_port)}});
    ASSERT_FALSE(sse_server.wait_for("Server is running on port").empty());

    struct Case {
        const char* transport;
        McpServerConfig config;
        TransportKind kind;
    };
    const Case cases[] = {
        {"stdio", stdio_config("everything", test::everything_server(), {"stdio"}), TransportKind::Stdio},
        {"http", remote_config("everything-http", "http", fmt::format("http://127.0.0.1:{}/mcp/", http_port)), TransportKind::Http},
        {"sse", remote_config("everything-sse", "sse", fmt::format("http://127.0.0.1:{}", sse_port)), TransportKind::Sse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transport);
        auto server = connect_server(app, c.config);
        ASSERT_TRUE(server.has_value()) << server.error();
        EXPECT_EQ(server->id, c.config.id);
        EXPECT_EQ(server->transport(), c.kind);
        EXPECT_THAT(tool_names(*server), ::testing::IsSupersetOf({"echo", "get-sum", "trigger-long-running-operation"}));
        EXPECT_EQ(server->annotations["trigger-long-running-operation"].read_only_hint, Hint::True);
        EXPECT_EQ(test::tool_text(call_tool(*server, "echo", {{"message", "hello"}})), "Echo: hello");
        EXPECT_THAT(test::tool_text(call_tool(*server, "get-sum", {{"a", 2}, {"b", 3}})), HasSubstr("5"));
        // The tool's own schema refuses before anything is sent.
        auto refused = call_tool(*server, "get-sum", {{"a", "two"}, {"b", 3}});
        ASSERT_FALSE(refused.has_value());
        EXPECT_THAT(refused.error(), HasSubstr("`get-sum` was not run and no approval was asked"));
        EXPECT_THAT(refused.error(), HasSubstr("`a` must be number, not string"));
        // Arguments as deep as a document may be are refused by their depth, on the calling
        // side, and the connection serves the next call.
        json deep_message = "bottom";
        for (int level = 0; level < 511; ++level) deep_message = json::array({deep_message});
        auto too_deep = call_tool(*server, "echo", {{"message", deep_message}});
        ASSERT_FALSE(too_deep.has_value());
        EXPECT_EQ(too_deep.error(), tool_schema::refusal_text("echo", {"`arguments` are nested more than 64 levels deep"}));
        // Ids keep counting on every transport: the next call is answered as its own.
        EXPECT_EQ(test::tool_text(call_tool(*server, "echo", {{"message", "again"}})), "Echo: again");
    }
}

TEST_F(McpPeers, StdioServerGetsAMinimalEnvironmentAndItsOwnVariables) {
    ::setenv("QIR_TEST_APP_SECRET", "app-only-value", 1);
    auto server = connect_server(app, stdio_config("everything", test::everything_server(), {"stdio"}, {{"ENTRY_VAR", "entry-value"}}));
    ::unsetenv("QIR_TEST_APP_SECRET");
    ASSERT_TRUE(server.has_value()) << server.error();
    json env = json::parse(test::tool_text(call_tool(*server, "get-env", json::object())), nullptr, false);
    ASSERT_TRUE(env.is_object());
    EXPECT_FALSE(env.contains("QIR_TEST_APP_SECRET")) << "the application's own variables stay with it";
    EXPECT_EQ(env.value("ENTRY_VAR", ""), "entry-value");
    EXPECT_TRUE(env.contains("HOME"));
    EXPECT_THAT(env.value("PATH", ""), HasSubstr(":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:"));
    EXPECT_EQ(server->argv, (std::vector<std::string>{"node", test::everything_server().string(), "stdio"}));
    EXPECT_EQ(server->env_names, (std::vector<std::string>{"ENTRY_VAR"}));
}

TEST_F(McpPeers, AnAbandonedStdioCallsLateReplyIsDroppedAsStale) {
    test::LogCapture log;
    auto server = connect_server(app, stdio_config("everything", test::everything_server(), {"stdio"}));
    ASSERT_TRUE(server.has_value()) << server.error();
    // The caller gives up at once (a stopped turn): no cancel notice goes out, and the reply
    // that still comes must not be taken for the next call's.
    std::stop_source stop;
    stop.request_stop();
    auto abandoned = call_tool(*server, "trigger-long-running-operation", {{"duration", 0.05}, {"steps", 1}}, stop.get_token());
    ASSERT_FALSE(abandoned.has_value());
    auto next = call_tool(*server, "trigger-long-running-operation", {{"duration", 0.3}, {"steps", 1}});
    EXPECT_THAT(test::tool_text(next), HasSubstr("Duration: 0.3 seconds"));
    EXPECT_THAT(log.text(), HasSubstr("[mcp] dropped a stale reply (id 3) while waiting for request 4"));
}

TEST_F(McpPeers, AStdioCallThatTimesOutAsksTheServerToCancel) {
    auto server = connect_server(app, stdio_config("everything", test::everything_server(), {"stdio"}));
    ASSERT_TRUE(server.has_value()) << server.error();
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    auto call = std::async(std::launch::async, [&] { return call_tool(*server, "trigger-long-running-operation", {{"duration", 60}, {"steps", 1}}); });
    // The wait's limit runs on the process clock: moving it past 30 s ends the wait.
    while (call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock->advance(std::chrono::seconds(30));
    auto result = call.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "MCP server timed out: no answer in time (30s). `trigger-long-running-operation` may still be running and may still complete: "
              "check whether it happened before trying again. QIR asked the server to cancel it.");
    rt::set_clock(nullptr);
    EXPECT_EQ(test::tool_text(call_tool(*server, "echo", {{"message", "after"}})), "Echo: after");
}

TEST_F(McpPeers, HttpSessionLostToARestartIsStartedAgainAndTheCallResent) {
    int port = test::free_port();
    auto http = std::make_unique<test::NodeServer>(test::everything_server(), std::vector<std::string>{"streamableHttp"},
                                                   std::map<std::string, std::string>{{"PORT", std::to_string(port)}});
    ASSERT_FALSE(http->wait_for("listening on port").empty());
    auto server = connect_server(app, remote_config("everything-http", "http", fmt::format("http://127.0.0.1:{}/mcp", port)));
    ASSERT_TRUE(server.has_value()) << server.error();
    auto& connection = std::get<HttpConnection>(server->connection->transport);
    std::optional<std::string> first_session = connection.session_id;
    ASSERT_TRUE(first_session.has_value());

    // The server restarts: the old session is unknown to it (400 naming the session).
    http.reset();
    http = std::make_unique<test::NodeServer>(test::everything_server(), std::vector<std::string>{"streamableHttp"},
                                              std::map<std::string, std::string>{{"PORT", std::to_string(port)}});
    ASSERT_FALSE(http->wait_for("listening on port").empty());
    EXPECT_EQ(test::tool_text(call_tool(*server, "echo", {{"message", "resent"}})), "Echo: resent");
    EXPECT_NE(connection.session_id, first_session);

    // The server is gone for good: the re-initialise fails and says so.
    http.reset();
    auto gone = call_tool(*server, "echo", {{"message", "x"}});
    ASSERT_FALSE(gone.has_value());
    EXPECT_THAT(gone.error(), ::testing::StartsWith("HTTP tool call failed: HTTP MCP request not delivered: "));
    EXPECT_THAT(gone.error(), HasSubstr(fmt::format("— the MCP server at http://127.0.0.1:{}/mcp is unreachable.", port)));
}

TEST_F(McpPeers, HttpCallThatTimesOutMayStillBeRunning) {
    int port = test::free_port();
    test::NodeServer http(test::everything_server(), {"streamableHttp"}, {{"PORT", std::to_string(port)}});
    ASSERT_FALSE(http.wait_for("listening on port").empty());
    auto server = connect_server(app, remote_config("everything-http", "http", fmt::format("http://127.0.0.1:{}/mcp", port)));
    ASSERT_TRUE(server.has_value()) << server.error();
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    auto call = std::async(std::launch::async, [&] { return call_tool(*server, "trigger-long-running-operation", {{"duration", 60}, {"steps", 1}}); });
    while (call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock->advance(std::chrono::seconds(120));
    auto result = call.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "MCP server timed out: no answer in time (120s). `trigger-long-running-operation` may still be running and may still complete: "
              "check whether it happened before trying again.");
}

TEST_F(McpPeers, RequestsFromTheServerAreAnsweredOnEveryTransport) {
    test::NodeServer http(test::scripted_server(), {"http"});
    int http_port = http.listening_port();
    ASSERT_GT(http_port, 0);
    test::NodeServer sse(test::scripted_server(), {"sse"});
    int sse_port = sse.listening_port();
    ASSERT_GT(sse_port, 0);
    const McpServerConfig configs[] = {
        stdio_config("scripted", test::scripted_server(), {"stdio"}),
        remote_config("scripted-http", "http", fmt::format("http://127.0.0.1:{}/mcp", http_port)),
        remote_config("scripted-sse", "sse", fmt::format("http://127.0.0.1:{}", sse_port)),
    };
    for (const McpServerConfig& config : configs) {
        SCOPED_TRACE(config.transport);
        auto server = connect_server(app, config);
        ASSERT_TRUE(server.has_value()) << server.error();
        json outcome = json::parse(test::tool_text(call_tool(*server, "ask-client", json::object())), nullptr, false);
        EXPECT_EQ(outcome.value("ping", ""), "answered");
        EXPECT_EQ(outcome["sampling"].value("code", 0), -32601);
        EXPECT_THAT(outcome["sampling"].value("message", ""), HasSubstr("Method not found: sampling/createMessage"));
    }
}

TEST_F(McpPeers, AForgottenHttpSessionAnswered404IsInitialisedAgain) {
    test::LogCapture log;
    test::NodeServer http(test::scripted_server(), {"http"});
    int port = http.listening_port();
    ASSERT_GT(port, 0);
    auto server = connect_server(app, remote_config("scripted-http", "http", fmt::format("http://127.0.0.1:{}/mcp", port)));
    ASSERT_TRUE(server.has_value()) << server.error();
    auto& connection = std::get<HttpConnection>(server->connection->transport);
    auto first = connection.session_id;
    EXPECT_EQ(test::tool_text(call_tool(*server, "forget-session", json::object())), "forgotten");
    // The next call meets 404 "Session not found", starts a new session and is sent again.
    EXPECT_THAT(test::tool_text(call_tool(*server, "ask-client", json::object())), HasSubstr("\"ping\":\"answered\""));
    EXPECT_NE(connection.session_id, first);
    EXPECT_EQ(connection.next_id.load(), 5u) << "the resent call kept its id";
}

TEST_F(McpPeers, FilesystemServerServesOnlyTheRootsHandedToIt) {
    fs::create_directories(dir.path() / "granted");
    fs::create_directories(dir.path() / "other");
    test::write_file(dir.path() / "granted" / "note.txt", "inside");
    LaunchContext context = LaunchContext::from_machine();
    context.filesystem_roots = {(dir.path() / "granted").string()};
    McpServerConfig config = stdio_config("fs", test::filesystem_server(), {(dir.path() / "other").string(), "/"});
    auto server = start_stdio_server(config, context);
    ASSERT_TRUE(server.has_value()) << server.error();
    // Folders outside the roots were dropped; the granted root took their place.
    std::string allowed = test::tool_text(call_tool(*server, "list_allowed_directories", json::object()));
    EXPECT_THAT(allowed, HasSubstr((dir.path() / "granted").string()));
    EXPECT_THAT(allowed, ::testing::Not(HasSubstr((dir.path() / "other").string())));
    EXPECT_EQ(test::tool_text(call_tool(*server, "read_text_file", {{"path", (dir.path() / "granted" / "note.txt").string()}})), "inside");
    auto outside = call_tool(*server, "list_directory", {{"path", (dir.path() / "other").string()}});
    ASSERT_TRUE(outside.has_value());
    EXPECT_TRUE(outside->is_error);
}

// The processes whose process group is `group`, read from /proc.
std::vector<pid_t> processes_in_group(pid_t group) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::read_file(entry.path() / "stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state;
        pid_t parent, pgrp;
        fields >> state >> parent >> pgrp;
        if (pgrp == group) found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(McpPeers, StoppingAServerLeavesNoGrandchild) {
    // Orphans of the server's group come to this process, so every one of them can be
    // waited for without guessing how long their end takes.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // npx runs the server through npm and a shell: the server is our grandchild.
    McpServerConfig config;
    config.id = "npx-everything";
    config.name = "npx-everything";
    config.transport = "stdio";
    config.command = "npx";
    config.args = {"--no-install", "--prefix", test::mcp_peer("").string(), "mcp-server-everything", "stdio"};
    config.env = {{"npm_config_cache", (dir.path() / "npm-cache").string()}, {"npm_config_update_notifier", "false"}};
    auto server = connect_server(app, config);
    ASSERT_TRUE(server.has_value()) << server.error();
    pid_t group = std::get<StdioConnection>(server->connection->transport).child.group();
    ASSERT_GT(processes_in_group(group).size(), 1u) << "npx and the server it started share the group";
    EXPECT_TRUE(stop_server_process(*server));
    while (::waitpid(-group, nullptr, 0) > 0) {
    }
    EXPECT_TRUE(processes_in_group(group).empty()) << "no process of the server's group is left";
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(McpPeers, AServerThatFailsItsHandshakeShowsItsLastWordsMasked) {
    // A real server given an argument it rejects: it prints why on standard error and exits.
    McpServerConfig config = stdio_config("everything", test::everything_server(), {"no-such-transport"},
                                          {{"SERVICE_TOKEN", "no-such-transport"}});
    auto server = connect_server(app, config);
    ASSERT_FALSE(server.has_value());
    EXPECT_THAT(server.error(), ::testing::StartsWith("MCP server closed stdout\n"));
    EXPECT_THAT(server.error(), HasSubstr("Unknown transport: ***"));
    EXPECT_THAT(server.error(), ::testing::Not(HasSubstr("no-such-transport")));
}

}  // namespace
}  // namespace qir::mcp
