// The transports' edges that real servers do not show on demand, against small loopback fakes
// and pipes: reply ids, server requests and stale replies on stdio, read caps, the bounded
// stdin write, event-stream replies, session loss, the redirect rule of token-carrying
// clients and the SSE endpoint check.
#include "core/util.hpp"
#include "mcp/mcp.hpp"

#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_remote.hpp"
#include "mcp/mcp_stdio.hpp"
#include "mcp/mcp_wire.hpp"
#include "rt/runtime.hpp"
#include "support/mcp_peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

namespace qir::mcp {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// ---- reply ids and results ----

TEST(McpWire, ReplyIdsMatchAsNumbersOrDecimalText) {
    struct Case {
        json id;
        bool matches;
    };
    const Case cases[] = {{7, true},     {7.0, true},  {"7", true},  {"+7", true},    {"007", true},  {8, false},  {-7, false},
                          {7.5, false},  {"7a", false}, {"", false}, {"+", false},    {"-7", false},  {nullptr, false},
                          {json::array({7}), false},    {"18446744073709551623", false}};
    for (const Case& c : cases) EXPECT_EQ(reply_id_matches({{"id", c.id}}, 7), c.matches) << c.id.dump();
    EXPECT_FALSE(reply_id_matches(json::object(), 7));
    EXPECT_EQ(check_reply_id({{"id", 8}, {"result", 1}}, 7).error(), "The MCP server answered a different request (id 8) instead of request 7.");
    EXPECT_TRUE(check_reply_id({{"id", nullptr}, {"result", 1}}, 7).has_value());
    EXPECT_TRUE(check_reply_id({{"result", 1}}, 7).has_value());
}

TEST(McpWire, ToolResultsAreExtractedAsTheServerGaveThem) {
    auto two = extract_tool_result(json::parse(R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"a"},{"type":"image"}],"isError":true}})"));
    ASSERT_EQ(two.content.size(), 2u);
    EXPECT_EQ(two.content[0].text, "a");
    EXPECT_EQ(two.content[1].type, "image");
    EXPECT_FALSE(two.content[1].text.has_value());
    EXPECT_TRUE(two.is_error);
    auto plain = extract_tool_result({{"result", "ok"}});
    EXPECT_EQ(plain.content.at(0).text, "\"ok\"");
    EXPECT_FALSE(plain.is_error);
    EXPECT_EQ(extract_tool_result(json::object()).content.at(0).text, "null");
    auto error = extract_tool_result({{"error", nullptr}});
    EXPECT_EQ(error.content.at(0).text, "Error: Tool call failed");
    EXPECT_TRUE(error.is_error);
    EXPECT_EQ(extract_tool_result({{"error", {{"message", "boom"}}}}).content.at(0).text, "Error: boom");
}

TEST(McpWire, ToolListsKeepOrderDuplicatesAndHints) {
    auto [tools, hints] = parse_tool_list(json::parse(
        R"({"result":{"tools":[{"name":"a","annotations":{"readOnlyHint":true,"destructiveHint":"yes"}},5,{"name":"a","description":"second","inputSchema":{"type":"object"}}]}})"));
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[1].name, "");
    EXPECT_EQ(tools[2].description, "second");
    EXPECT_EQ(hints["a"].read_only_hint, Hint::Unknown) << "the later element of a name wins";
    EXPECT_TRUE(parse_tool_list({{"error", {{"message", "x"}}}}).first.empty());
}

TEST(McpWire, EventStreamRepliesAndSessionLoss) {
    EXPECT_EQ(parse_http_reply("text/event-stream", "data: {\"method\":\"notifications/progress\"}\r\ndata: {\"id\":1,\"result\":{}}\n").value(),
              json::parse(R"({"id":1,"result":{}})"));
    EXPECT_EQ(parse_http_reply("text/event-stream", "event: message\ndata: nothing\n").error(), "No JSON-RPC response found in event stream");
    EXPECT_THAT(parse_http_reply("application/json", "{nope").error(), ::testing::StartsWith("HTTP MCP response parse error: "));
    struct Case {
        const char* failure;
        bool lost;
    };
    const Case cases[] = {{"HTTP MCP endpoint returned 404 Not Found: anything", true},
                          {"HTTP MCP endpoint returned 400 Bad Request: No valid SESSION ID", true},
                          {"HTTP MCP endpoint returned 400 Bad Request: Server not initialized", true},
                          {"HTTP MCP endpoint returned 400 Bad Request: bad arguments", false},
                          {"HTTP MCP request not delivered: refused", true},
                          {"HTTP MCP request failed: x", false},
                          {"short", false}};
    for (const Case& c : cases) EXPECT_EQ(is_session_lost(c.failure), c.lost) << c.failure;
}

// ---- stdio over pipes ----

struct PipePair {
    int server_in[2];   // the client writes [1], the fake server reads [0]
    int server_out[2];  // the fake server writes [1], the client reads [0]
    PipePair() {
        EXPECT_EQ(::pipe2(server_in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(server_out, O_CLOEXEC), 0);
        ::fcntl(server_in[1], F_SETFL, O_NONBLOCK);  // as the launch leaves a server's standard input
    }
    ~PipePair() {
        for (int fd : {server_in[0], server_in[1], server_out[1]})
            if (fd >= 0) ::close(fd);
    }
    void say(const std::string& text) { ASSERT_EQ(::write(server_out[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    std::string heard() {
        std::string out;
        char buffer[4096];
        ::fcntl(server_in[0], F_SETFL, O_NONBLOCK);
        for (ssize_t got; (got = ::read(server_in[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
        return out;
    }
};

TEST(McpStdio, TheWaitAnswersServerRequestsAndSkipsWhatIsNotTheReply) {
    test::LogCapture log;
    PipePair pipes;
    LineReader reader(pipes.server_out[0]);
    pipes.server_out[0] = -1;
    pipes.say("Server v1 starting\n\n[1,2]\n");
    pipes.say(R"({"jsonrpc":"2.0","id":99,"method":"ping"})" "\n");
    pipes.say(R"({"jsonrpc":"2.0","id":"x","method":"roots/list"})" "\n");
    pipes.say(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})" "\n");
    pipes.say(R"({"jsonrpc":"2.0","id":6,"result":{"late":true}})" "\n");
    pipes.say(R"({"jsonrpc":"2.0","id":null,"result":{}})" "\n");
    pipes.say(R"({"jsonrpc":"2.0","id":"7","result":{"ok":true}})" "\n");
    auto reply = stdio_wait_reply(reader, pipes.server_in[1], 7, std::chrono::seconds(30));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["result"]["ok"], true);
    EXPECT_EQ(pipes.heard(), R"({"id":99,"jsonrpc":"2.0","result":{}})" "\n"
                             R"({"error":{"code":-32601,"message":"Method not found: roots/list"},"id":"x","jsonrpc":"2.0"})" "\n");
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[mcp] dropped a line that is not JSON while waiting for request 7: "));
    EXPECT_THAT(text, HasSubstr("[mcp] answered ping from the server while waiting for the reply to request 7"));
    EXPECT_THAT(text, HasSubstr("[mcp] skipped notifications/progress from the server while waiting for the reply to request 7"));
    EXPECT_THAT(text, HasSubstr("[mcp] dropped a stale reply (id 6) while waiting for request 7"));

    pipes.say(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})" "\n");
    EXPECT_EQ((*stdio_wait_reply(reader, pipes.server_in[1], 8, std::chrono::seconds(30)))["error"]["code"], -32700);
    ::close(pipes.server_out[1]);
    pipes.server_out[1] = -1;
    EXPECT_EQ(stdio_wait_reply(reader, pipes.server_in[1], 9, std::chrono::seconds(30)).error(), "MCP server closed stdout");
}

// A reply nested a million levels deep is dropped as a line that is not JSON would be, and
// the wait goes on to the reply that follows.
TEST(McpStdio, AMessageNestedTooDeepIsDropped) {
    test::LogCapture log;
    PipePair pipes;
    LineReader reader(pipes.server_out[0]);
    pipes.server_out[0] = -1;
    const std::string deep = R"({"jsonrpc":"2.0","id":7,"result":{"deep":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}\n";
    std::thread server([&] {
        pipes.say(deep);
        pipes.say(R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})" "\n");
    });
    auto reply = stdio_wait_reply(reader, pipes.server_in[1], 7, std::chrono::seconds(60));
    server.join();
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["result"], (nlohmann::json{{"ok", true}}));
    EXPECT_THAT(log.text(), HasSubstr("The JSON document is nested more than 512 levels deep."));
}

TEST(McpStdio, TheWaitEndsAtItsLimitOnTheProcessClockWhateverArrives) {
    PipePair pipes;
    LineReader reader(pipes.server_out[0]);
    pipes.server_out[0] = -1;
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    auto wait = std::async(std::launch::async, [&] { return stdio_wait_reply(reader, pipes.server_in[1], 3, std::chrono::seconds(30)); });
    // Notifications keep coming; the limit counts from the start of the wait all the same.
    while (wait.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        pipes.say(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})" "\n");
        clock->advance(std::chrono::seconds(10));
    }
    rt::set_clock(nullptr);
    EXPECT_EQ(wait.get().error(), "MCP server timed out: no answer in time (30s)");
}

TEST(McpStdio, ALineLargerThanTheCapFailsTheWaitAndTheNextLineIsReadWhole) {
    PipePair pipes;
    LineReader reader(pipes.server_out[0]);
    pipes.server_out[0] = -1;
    std::string huge = R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(MAX_MESSAGE_BYTES, 'x') + "\"}\n";
    std::thread writer([&] {
        pipes.say(huge);
        pipes.say(R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
    });
    auto first = stdio_wait_reply(reader, pipes.server_in[1], 1, std::chrono::seconds(30));
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), fmt::format("Failed to read from MCP server stdout: a message longer than {} bytes", MAX_MESSAGE_BYTES));
    auto second = stdio_wait_reply(reader, pipes.server_in[1], 2, std::chrono::seconds(30));
    writer.join();
    EXPECT_TRUE(second.has_value()) << "the rest of the long line was skipped, not taken for a message";
}

TEST(McpStdio, AServerThatStopsReadingCannotHoldTheWriter) {
    PipePair pipes;
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    // A message larger than the pipe holds, to a server that reads nothing.
    json big = {{"blob", std::string(1 << 20, 'y')}};
    auto write = std::async(std::launch::async, [&] { return stdio_write(pipes.server_in[1], big); });
    while (write.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock->advance(STDIN_WRITE_LIMIT);
    rt::set_clock(nullptr);
    EXPECT_EQ(write.get().error(), "Failed to write to MCP server stdin: the server read nothing for 30s");
}

TEST(McpStdio, AServerThatHasGoneFailsTheWriteAndThisProcessLivesOn) {
    // A server that exits at once (a failed start) leaves its standard input closed; SIGPIPE
    // left at its default would end the whole application on the first request.
    PipePair pipes;
    ::close(pipes.server_in[0]);
    pipes.server_in[0] = -1;
    auto written = stdio_write(pipes.server_in[1], json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Failed to write to MCP server stdin: " + util::os_error_text(EPIPE));
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "the signal is taken out, not left for later";
}

TEST(McpStdio, StandardErrorIsLoggedWithTheServersSecretsMaskedAndTailed) {
    test::LogCapture log;
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    auto capture = std::make_shared<StderrCapture>();
    spawn_stderr_task(pipe[0], "srv", capture, {{"API_TOKEN", "s3cret-value-1"}});
    std::string lines;
    for (int i = 1; i <= 15; ++i) lines += fmt::format("line {} token=s3cret-value-1\n", i);
    lines += "   \n";
    ASSERT_EQ(::write(pipe[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(pipe[1]);
    ASSERT_TRUE(capture->wait_done_for(10000));
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr("[mcp:srv] line 1 token=***\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret-value-1")));
    std::vector<std::string> tail = capture->tail();
    ASSERT_EQ(tail.size(), STDERR_TAIL_LINES);
    EXPECT_EQ(tail.front(), "line 4 token=s3cret-value-1") << "the tail is masked only when it is shown";
    EXPECT_EQ(tail.back(), "line 15 token=s3cret-value-1");
}

// ---- HTTP and SSE against loopback fakes ----

class Fake {
public:
    httplib::Server server;
    int port = 0;
    std::thread thread;
    Fake() = default;
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Fake() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

Result<LiveMcpServer> connect_remote(const McpServerConfig& config) {
    auto server = config.transport == "sse" ? connect_sse(config) : connect_http(config);
    if (server) server->id = config.id;
    return server;
}

McpServerConfig http_config(const std::string& url, std::map<std::string, std::string> env = {}) {
    McpServerConfig config;
    config.id = "fake";
    config.name = "Fake";
    config.transport = "http";
    config.url = url;
    config.env = std::move(env);
    return config;
}

// A streamable-HTTP fake: initialize, initialized, tools/list, and tools/call answered by `call`.
void serve_mcp(Fake& fake, const std::string& path, std::function<void(const json&, httplib::Response&)> call) {
    fake.server.Post(path, [call](const httplib::Request& request, httplib::Response& response) {
        json message = json::parse(request.body);
        std::string method = message.value("method", "");
        if (method == "initialize") {
            response.set_header("Mcp-Session-Id", "s-1");
            response.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", json::object()}}.dump(), "application/json");
        } else if (method == "notifications/initialized") {
            response.status = 202;
        } else if (method == "tools/list") {
            response.set_content(R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}]}})", "application/json");
        } else {
            call(message, response);
        }
    });
}

TEST(McpHttp, RepliesAreReadFromJsonOrEventStreamsAndMatchedById) {
    Fake fake;
    std::atomic<int> calls{0};
    serve_mcp(fake, "/mcp", [&](const json& message, httplib::Response& response) {
        int n = ++calls;
        if (n == 1) response.set_content(json{{"jsonrpc", "2.0"}, {"id", "3"}, {"result", {{"content", {{{"type", "text"}, {"text", "text id"}}}}}}}.dump(), "application/json");
        if (n == 2)
            response.set_content("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
                                 "data: {\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"streamed\"}]}}\n\n",
                                 "text/event-stream");
        if (n == 3) response.set_content(json{{"jsonrpc", "2.0"}, {"id", 99}, {"result", json::object()}}.dump(), "application/json");
        if (n == 4) response.status = 202;
        if (n == 5) response.set_content("   ", "application/json");
        (void)message;
    });
    fake.start();
    auto server = connect_remote(http_config(fake.url("/mcp/")));
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ(std::get<HttpConnection>(server->connection->transport).session_id, "s-1");
    EXPECT_EQ(call_tool(*server, "echo", json::object())->content.at(0).text, "text id");
    EXPECT_EQ(call_tool(*server, "echo", json::object())->content.at(0).text, "streamed");
    EXPECT_EQ(call_tool(*server, "echo", json::object()).error(), "The MCP server answered a different request (id 99) instead of request 5.");
    EXPECT_EQ(call_tool(*server, "echo", json::object())->content.at(0).text, "null") << "202: accepted without a reply";
    EXPECT_EQ(call_tool(*server, "echo", json::object())->content.at(0).text, "null") << "a blank body";
}

TEST(McpHttp, ErrorBodiesAreQuotedShortAndLargeBodiesAreRefused) {
    Fake fake;
    std::atomic<int> calls{0};
    serve_mcp(fake, "/mcp", [&](const json&, httplib::Response& response) {
        if (++calls == 1) {
            response.status = 500;
            response.set_content(std::string(5000, 'e'), "text/plain");
        } else {
            response.set_content(std::string(MAX_MESSAGE_BYTES + 10, ' '), "application/json");
        }
    });
    fake.start();
    auto server = connect_remote(http_config(fake.url("/mcp")));
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ(call_tool(*server, "echo", json::object()).error(),
              "HTTP tool call failed: HTTP MCP endpoint returned 500 Internal Server Error: " + std::string(200, 'e') +
                  ". `echo` may have run; check before trying again.");
    EXPECT_EQ(call_tool(*server, "echo", json::object()).error(),
              fmt::format("HTTP tool call failed: HTTP MCP body read failed: the body is larger than {} bytes. `echo` may have run; check "
                          "before trying again.",
                          MAX_MESSAGE_BYTES));
}

TEST(McpHttp, ATokenIsSentOnlyOverHttpsOrLoopbackAndNeverFollowsARedirectAway) {
    Fake other;
    std::atomic<int> reached{0};
    other.server.Post("/mcp", [&](const httplib::Request& request, httplib::Response& response) {
        ++reached;
        response.set_content(request.get_header_value("Authorization"), "text/plain");
    });
    other.start();
    Fake fake;
    std::string seen_auth, seen_wordpress;
    fake.server.Post("/mcp", [&](const httplib::Request& request, httplib::Response& response) {
        seen_auth = request.get_header_value("Authorization");
        seen_wordpress = request.get_header_value("x-qir-authorization");
        // Another port is another origin: a token-carrying client must not follow.
        response.status = 307;
        response.set_header("Location", other.url("/mcp"));
    });
    fake.start();

    EXPECT_EQ(connect_remote(http_config("http://example.com/mcp", {{"MCP_AUTH_TOKEN", "t0ken"}})).error(),
              "'Fake' has a connection token but its address isn't https — refusing to send the token unencrypted.");
    EXPECT_EQ(build_client(http_config("http://example.com/mcp", {{"MCP_AUTH_TOKEN", "   "}}), false)->default_headers.size(), 0u)
        << "a blank token is no token";
    EXPECT_THAT(build_client(http_config(fake.url("/mcp"), {{"MCP_AUTH_TOKEN", "a\nb"}}), false).error(), HasSubstr("Invalid MCP auth token for 'Fake'"));

    McpServerConfig config = http_config(fake.url("/mcp"), {{"MCP_AUTH_TOKEN", "t0ken"}});
    config.id = "wordpress-site@example.com";
    auto server = connect_remote(config);
    ASSERT_FALSE(server.has_value());
    EXPECT_THAT(server.error(), HasSubstr("HTTP MCP endpoint returned 307 Temporary Redirect"));
    EXPECT_EQ(seen_auth, "Bearer t0ken");
    EXPECT_EQ(seen_wordpress, "Bearer t0ken");
    EXPECT_EQ(reached.load(), 0) << "the token never reached the other origin";

    // Without a token the client follows like any other.
    HttpClient plain;
    HttpExchange exchange;
    exchange.url = fake.url("/mcp");
    exchange.body = "{}";
    Deadline limit(std::chrono::seconds(30));
    auto followed = http_send(plain, exchange, limit);
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(reached.load(), 1);
}

TEST(McpHttp, IsHttpsOrLoopback) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {{"https://example.com/mcp", true}, {"HTTPS://EXAMPLE.COM", true}, {"http://127.0.0.1:9/x", true},
                          {"http://localhost/x", true},      {"http://[::1]:8/x", true},   {"http://LOCALHOST/x", true},
                          {"http://127.0.0.2/x", false},     {"http://example.com", false}, {"ftp://localhost/x", false},
                          {"not a url", false}};
    for (const Case& c : cases) EXPECT_EQ(is_https_or_loopback(c.url), c.ok) << c.url;
}

// An SSE fake: the stream announces `endpoint_data`, then carries the replies that POSTs
// to /messages produce (202 on the POST itself).
struct SseFake : Fake {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::string> events;
    bool closing = false;
    std::string endpoint_data;
    std::function<std::optional<json>(const json&)> answer;
    // When set, tools/call is answered in the POST's own body instead of on the stream.
    bool reply_in_body = false;

    void push(const std::string& event) {
        {
            std::lock_guard guard(lock);
            events.push_back(event);
        }
        ready.notify_all();
    }
    ~SseFake() {
        {
            std::lock_guard guard(lock);
            closing = true;
        }
        ready.notify_all();
    }
    void start_sse() {
        server.Get("/sse", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
                std::string first = "event: endpoint\ndata: " + endpoint_data + "\n\n";
                if (!sink.write(first.data(), first.size())) return false;
                while (true) {
                    std::unique_lock guard(lock);
                    ready.wait(guard, [&] { return closing || !events.empty(); });
                    if (closing) return false;
                    std::string event = std::move(events.front());
                    events.pop_front();
                    guard.unlock();
                    if (!sink.write(event.data(), event.size())) return false;
                }
            });
        });
        server.Post("/messages", [this](const httplib::Request& request, httplib::Response& response) {
            json message = json::parse(request.body);
            auto reply = answer(message);
            if (reply && reply_in_body && message.value("method", "") == "tools/call") {
                response.set_content(reply->dump(), "application/json");
                return;
            }
            if (reply) push("event: message\ndata: " + reply->dump() + "\n\n");
            response.status = 202;
            response.set_content("Accepted", "text/plain");
        });
        start();
    }
};

TEST(McpSse, RepliesArriveOnTheOpenStreamAndServerRequestsAreAnswered) {
    SseFake fake;
    std::vector<json> answers_heard;
    fake.answer = [&](const json& message) -> std::optional<json> {
        std::string method = message.value("method", "");
        if (!message.contains("method")) {
            answers_heard.push_back(message);
            return std::nullopt;
        }
        if (method == "initialize") return json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", json::object()}};
        if (method == "tools/list") return json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"tools", json::array()}}}};
        if (method == "tools/call") {
            // Before the reply: a ping from the server, and a stale reply.
            fake.push("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\n");
            fake.push("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
            return json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", {{"content", {{{"type", "text"}, {"text", "over the stream"}}}}}}};
        }
        return std::nullopt;
    };
    fake.endpoint_data = "/messages?session=abc";
    fake.start_sse();
    McpServerConfig config = http_config(fake.url(""));
    config.transport = "sse";
    auto server = connect_remote(config);
    ASSERT_TRUE(server.has_value()) << server.error();
    EXPECT_EQ(std::get<SseConnection>(server->connection->transport).endpoint, fake.url("/messages?session=abc"));
    EXPECT_EQ(call_tool(*server, "anything", json::object())->content.at(0).text, "over the stream");
    ASSERT_EQ(answers_heard.size(), 1u);
    EXPECT_EQ(answers_heard[0], json::parse(R"({"jsonrpc":"2.0","id":"p1","result":{}})"));
    // A server that answers in the POST's body is read there.
    fake.reply_in_body = true;
    EXPECT_EQ(call_tool(*server, "anything", json::object())->content.at(0).text, "over the stream");
}

TEST(McpSse, AnAnnouncedEndpointOnAnotherOriginIsRefused) {
    struct Case {
        std::string announced;
        const char* refusal;
    };
    SseFake fake;
    fake.answer = [](const json&) { return std::nullopt; };
    fake.start_sse();
    const Case cases[] = {
        {"http://127.0.0.1:1/steal", "announced a message endpoint on another address (http://127.0.0.1:1/steal)"},
        {"https://127.0.0.1:" + std::to_string(fake.port) + "/messages", "announced a message endpoint on another address"},
        {"http://localhost:" + std::to_string(fake.port) + "/messages", "announced a message endpoint on another address"},
    };
    for (const Case& c : cases) {
        fake.endpoint_data = c.announced;
        McpServerConfig config = http_config(fake.url(""), {{"MCP_AUTH_TOKEN", "t0ken"}});
        config.transport = "sse";
        auto server = connect_remote(config);
        ASSERT_FALSE(server.has_value()) << c.announced;
        EXPECT_THAT(server.error(), HasSubstr(c.refusal)) << c.announced;
    }
}

}  // namespace
}  // namespace qir::mcp
