// The local gateway's listener from outside: raw requests from Python sockets and curl
// compared byte for byte, the refusal of a token-less request before its body, the receive
// limit on the process clock, the write limit for a client that never reads, and thousands of
// idle connections that do not keep a real call out.
#include "engines/cli/mcp_host.hpp"

#include "core/encoding.hpp"
#include "engines/cli/mcp_host_listener.hpp"
#include "mcp/mcp.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/connection_table.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qir::mcp_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string reply_bytes(std::string_view status, std::string_view body) {
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                       body.size(), body);
}

std::string b64(std::string_view text) {
    return encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// A socket on the gateway, closed when dropped; a receive buffer of `receive_buffer` bytes
// when given (set before connecting, so the window it offers stays that small).
class Peer {
public:
    explicit Peer(int port, int receive_buffer = 0) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receive_buffer > 0) ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~Peer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Peer(const Peer&) = delete;
    bool connected() const { return m_connected; }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the gateway closes, or what came within `limit`.
    std::string read_all(std::chrono::milliseconds limit = 20s) {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 50) <= 0) continue;
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                m_closed = true;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Waits until the first byte of a reply can be read (without reading it).
    bool reply_started(std::chrono::milliseconds limit = 20s) {
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
    }
    bool closed() const { return m_closed; }
    // True once the gateway has closed its end (nothing was sent to this peer).
    bool closed_by_gateway() {
        if (m_closed) return true;
        char byte;
        ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) m_closed = true;
        return m_closed;
    }

private:
    int m_fd;
    bool m_connected = false;
    bool m_closed = false;
};

class GatewayListener : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        app.state().manage(std::make_shared<mcp::McpState>());
        ASSERT_TRUE(start_gateway(app));
        info = gateway_info(app);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->token.size(), 64u);
        EXPECT_EQ(info->token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_FALSE(is_refused_port(info->port));
    }
    void TearDown() override { rt::set_clock(nullptr); }
    std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
        return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n{}", path, info->port, extra, body.size(), body);
    }
    std::string bearer() { return fmt::format("Authorization: Bearer {}\r\n", info->token); }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<GatewayInfo> info;
};

TEST_F(GatewayListener, RawRequestsGetTheirRepliesByteForByte) {
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    const std::string pong = reply_bytes("200 OK", R"({"id":1,"jsonrpc":"2.0","result":{}})");
    const std::string& token = info->token;
    const std::string big_head = [&] {
        // A head of exactly 65,536 bytes, its last two bytes sent apart.
        std::string start = fmt::format("DELETE /mcp/{} HTTP/1.1\r\nX-Pad: ", token);
        return start + std::string(65536 - start.size() - 4, 'p') + "\r\n\r\n";
    }();
    const std::string parse_error =
        R"({"error":{"code":-32700,"message":"parse error: parse error at line 1, column 1: )"
        R"(syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},"id":null,"jsonrpc":"2.0"})";
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        std::optional<std::string> reply;  // none: closed without a reply
        std::string source = "";
    };
    const Case cases[] = {
        {"ping with the bearer", {post("/mcp", ping, bearer())}, pong},
        {"the lower-case bearer", {post("/mcp", ping, "Authorization: bearer " + token + "\r\n")}, pong},
        {"the path token and a query", {post("/mcp/" + token + "?x=1", ping)}, pong},
        {"the path token and a further segment", {post("/mcp/" + token + "/more", ping)}, reply_bytes("401 Unauthorized", R"({"error":"unauthorized"})")},
        {"no token", {post("/mcp", ping)}, reply_bytes("401 Unauthorized", R"({"error":"unauthorized"})")},
        {"capitals", {post("/mcp", ping, "Authorization: BEARER " + token + "\r\n")}, reply_bytes("401 Unauthorized", R"({"error":"unauthorized"})")},
        {"another path with the token", {post("/other", ping, bearer())}, reply_bytes("404 Not Found", R"({"error":"not found"})")},
        {"another path without", {post("/other", ping)}, reply_bytes("401 Unauthorized", R"({"error":"unauthorized"})")},
        {"GET", {fmt::format("GET /mcp/{} HTTP/1.1\r\n\r\n", token)}, reply_bytes("405 Method Not Allowed", R"({"error":"POST only"})")},
        {"DELETE", {fmt::format("DELETE /mcp/{} HTTP/1.1\r\n\r\n", token)}, reply_bytes("200 OK", "{}")},
        {"no host header", {fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: {}\r\n\r\n{}", bearer(), ping.size(), ping)}, pong},
        {"localhost with a port", {fmt::format("POST /mcp HTTP/1.1\r\nHost: localhost:1\r\n{}Content-Length: {}\r\n\r\n{}", bearer(), ping.size(), ping)}, pong},
        {"[::1] with a port", {fmt::format("POST /mcp HTTP/1.1\r\nHost: [::1]:9\r\n{}Content-Length: {}\r\n\r\n{}", bearer(), ping.size(), ping)}, pong},
        {"LOCALHOST", {fmt::format("POST /mcp HTTP/1.1\r\nHost: LOCALHOST:1\r\n{}Content-Length: 2\r\n\r\n{{}}", bearer())},
         reply_bytes("403 Forbidden", R"({"error":"bad host"})")},
        {"a bare ::1", {fmt::format("POST /mcp HTTP/1.1\r\nHost: ::1\r\n{}Content-Length: 2\r\n\r\n{{}}", bearer())},
         reply_bytes("403 Forbidden", R"({"error":"bad host"})")},
        {"another name", {"POST /mcp HTTP/1.1\r\nHost: evil.example\r\n\r\n"}, reply_bytes("403 Forbidden", R"({"error":"bad host"})")},
        {"a length that is no number", {fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: abc\r\n\r\n", bearer())},
         reply_bytes("200 OK", parse_error)},
        {"a length with a plus", {fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: +12\r\n\r\n[1,2,3,4,56]", bearer())}, reply_bytes("202 Accepted", "{}")},
        {"a notification", {post("/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", bearer())}, reply_bytes("202 Accepted", "{}")},
        {"a head of 65,536 bytes", {big_head.substr(0, big_head.size() - 2), "\r\n"}, reply_bytes("200 OK", "{}")},
        {"a head past 65,536 bytes", {std::string("POST /mcp HTTP/1.1\r\nX-Pad: ") + std::string(65537, 'p')}, std::nullopt},
        {"a body of 8 MiB", {fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: 8388608\r\n\r\n[{}]", bearer(), std::string(8388606, ' '))},
         reply_bytes("202 Accepted", "{}")},
        {"a body past 8 MiB", {fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: 8388609\r\n\r\n", bearer())}, std::nullopt},
        {"from 127.0.0.2", {post("/mcp", ping, bearer())}, pong, "127.0.0.2"},
        {"a body cut short", {fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: 100\r\n\r\n[1]", bearer())}, reply_bytes("202 Accepted", "{}")},
    };
    json list = json::array();
    for (const Case& c : cases) {
        json chunks = json::array();
        for (const std::string& chunk : c.chunks) chunks.push_back(b64(chunk));
        // The cut-short body ends the sending side so the gateway sees the end of it.
        list.push_back({{"chunks", chunks}, {"source", c.source.empty() ? json(nullptr) : json(c.source)}, {"close_after", c.name == "a body cut short"}});
    }
    fs::path file = dir.path() / "cases.json";
    test::write_file(file, list.dump());
    test::ProgramRun run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/peers/gateway_raw.py").string(),
                                              std::to_string(info->port), file.string()});
    ASSERT_EQ(run.status, 0) << run.errors;
    std::vector<json> answers;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    ASSERT_EQ(answers.size(), std::size(cases)) << run.output << run.errors;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        std::string got = encoding::base64_decode(answers[i]["reply"].get<std::string>()).value();
        if (cases[i].reply) EXPECT_EQ(got, *cases[i].reply) << cases[i].name;
        else EXPECT_EQ(got, "") << cases[i].name;
    }
}

// The same replies as curl, an ordinary HTTP client, receives them: its -i output is the
// status line, the headers and the body exactly as they came.
TEST_F(GatewayListener, CurlReceivesTheSameBytes) {
    const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
    const std::string base = fmt::format("http://127.0.0.1:{}", info->port);
    const std::string pong = reply_bytes("200 OK", R"({"id":7,"jsonrpc":"2.0","result":{}})");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reply;
    };
    const Case cases[] = {
        {"the bearer form", {"-H", "Authorization: Bearer " + info->token, "--data-binary", ping, base + "/mcp"}, pong},
        {"the path form", {"--data-binary", ping, base + "/mcp/" + info->token}, pong},
        {"no token", {"--data-binary", ping, base + "/mcp"}, reply_bytes("401 Unauthorized", R"({"error":"unauthorized"})")},
        {"GET", {base + "/mcp/" + info->token}, reply_bytes("405 Method Not Allowed", R"({"error":"POST only"})")},
        {"DELETE", {"-X", "DELETE", base + "/mcp/" + info->token}, reply_bytes("200 OK", "{}")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"curl", "-s", "-i", "--http1.1", "--max-time", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test::ProgramRun run = test::run_program(args);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.errors;
        EXPECT_EQ(run.output, c.reply) << c.name;
    }
}

TEST_F(GatewayListener, ATokenlessRequestIsRefusedBeforeItsBody) {
    Peer peer(info->port);
    ASSERT_TRUE(peer.connected());
    // 8 MiB announced, not one byte of it sent: the refusal cannot have waited for the body.
    peer.send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8388608\r\n\r\n"));
    EXPECT_EQ(peer.read_all(), reply_bytes("401 Unauthorized", R"({"error":"unauthorized"})"));
    EXPECT_TRUE(peer.closed_by_gateway());
}

TEST_F(GatewayListener, ASilentClientIsClosedAfterTenSecondsOnTheProcessClock) {
    Peer silent(info->port);
    ASSERT_TRUE(silent.connected());
    // A whole request on another connection: served after the silent one was taken up.
    Peer probe(info->port);
    probe.send(post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", bearer()));
    ASSERT_NE(probe.read_all().find("200 OK"), std::string::npos);
    clock->advance(9999ms);
    rt::settle();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(silent.closed_by_gateway()) << "not before 10 s";
    clock->advance(1ms);
    rt::settle();
    EXPECT_EQ(silent.read_all(), "") << "closed without a reply";
    EXPECT_TRUE(silent.closed_by_gateway());
}

// A reply larger than both sockets' buffers, to a client that reads none of it: the write
// waits, and the table's write limit ends it and frees the slot.
TEST_F(GatewayListener, AClientThatNeverReadsItsReplyIsClosedAtTheWriteLimit) {
    Peer stalled(info->port, 4096);
    ASSERT_TRUE(stalled.connected());
    // A ping's reply carries its id back: an id of 6 MiB makes a reply no buffer holds.
    const std::string id(6 * 1024 * 1024, 'i');
    const std::string body = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump();
    stalled.send(post("/mcp", body, bearer()));
    ASSERT_TRUE(stalled.reply_started()) << "the gateway began writing";
    clock->advance(shell::ConnectionLimits{}.write + GATEWAY_SWEEP_PERIOD);
    rt::settle();
    // Now the client reads: only what the sockets held before the close arrives.
    const std::string got = stalled.read_all();
    EXPECT_TRUE(stalled.closed()) << "the gateway closed the connection";
    EXPECT_LT(got.size(), id.size()) << "the whole reply was written: nothing closed the stalled write";

    Peer caller(info->port);
    caller.send(post("/mcp", R"({"jsonrpc":"2.0","id":8,"method":"ping"})", bearer()));
    EXPECT_EQ(caller.read_all(), reply_bytes("200 OK", R"({"id":8,"jsonrpc":"2.0","result":{}})"));
}

// Idle connections give way, the one idle longest first, so they cannot keep a caller out.
TEST_F(GatewayListener, ThousandsOfIdleConnectionsDoNotKeepARealCallOut) {
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<Peer>(info->port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    Peer caller(info->port);
    caller.send(post("/mcp", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", bearer()));
    EXPECT_EQ(caller.read_all(), reply_bytes("200 OK", R"({"id":7,"jsonrpc":"2.0","result":{}})"));
    std::size_t closed = 0;
    for (int round = 0; round < 400 && closed < 2000 - GATEWAY_MAX_CONNECTIONS; ++round) {
        closed = 0;
        for (auto& peer : idle) closed += peer->closed_by_gateway();
        if (closed < 2000 - GATEWAY_MAX_CONNECTIONS) std::this_thread::sleep_for(25ms);
    }
    EXPECT_GE(closed, 2000 - GATEWAY_MAX_CONNECTIONS) << "the gateway keeps at most its cap open";
    EXPECT_TRUE(idle.front()->closed_by_gateway()) << "the oldest idle went first";
    EXPECT_FALSE(idle.back()->closed_by_gateway()) << "the newest idle stays";
}

}  // namespace
}  // namespace qir::mcp_host
