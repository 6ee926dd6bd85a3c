// Figures of the local MCP gateway, printed by bench/gateway.sh: `ping` round trips per second
// (connect, one POST with the bearer token, read the reply until the gateway closes) at 1 and
// 32 concurrent clients, beside a minimal Node.js `http` server that checks the same token,
// parses the same body and sends the same bytes; p50/p99 of one round trip and the ratios.
// Usage: qir_gateway_load <node_gateway_server.mjs> [seconds per point]
#include "engines/cli/mcp_host.hpp"
#include "engines/cli/mcp_host_listener.hpp"
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
    std::size_t requests = 0;
    std::size_t errors = 0;
    double seconds = 0;
    double p50_ms = 0;
    double p99_ms = 0;
};

// One round trip: true when a whole 200 reply came and the server closed.
bool round_trip(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string reply;
    char buffer[2048];
    while (ok) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok && reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.ends_with(R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

Load run_load(int port, const std::string& request, std::size_t clients, std::chrono::milliseconds duration) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> latencies(clients);
    std::vector<std::size_t> errors(clients, 0);
    std::vector<std::thread> threads;
    auto started = Clock::now();
    for (std::size_t i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            while (!stop.load(std::memory_order_relaxed)) {
                auto begin = Clock::now();
                bool ok = round_trip(port, request);
                auto spent = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                if (ok) latencies[i].push_back(spent);
                else ++errors[i];
            }
        });
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& thread : threads) thread.join();
    Load load;
    load.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (std::size_t i = 0; i < clients; ++i) {
        all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        load.errors += errors[i];
    }
    load.requests = all.size();
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        load.p50_ms = all[all.size() / 2];
        load.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <node_gateway_server.mjs> [seconds per point]\n", argv[0]);
        return 2;
    }
    const auto per_point = std::chrono::milliseconds(static_cast<long>((argc > 2 ? std::atof(argv[2]) : 5.0) * 1000));
    qir::test::TempDir dir;
    qir::shell::App app{qir::shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    app.state().manage(std::make_shared<qir::mcp::McpState>());
    if (!qir::mcp_host::start_gateway(app)) return 1;
    auto gateway = qir::mcp_host::gateway_info(app);
    qir::test::NodeServer node(argv[1], {}, {{"TOKEN", gateway->token}});
    const int node_port = node.listening_port();
    if (node_port <= 0) {
        std::fputs("the Node.js server did not start\n", stderr);
        return 1;
    }
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    auto request = [&](int port) {
        return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
                           "Content-Length: {}\r\n\r\n{}",
                           port, gateway->token, body.size(), body);
    };
    std::puts("ping round trips (a new connection each, as the gateway serves one request per connection)");
    std::puts("   clients | gateway rt/s |  p50 ms |  p99 ms | node rt/s |  p50 ms |  p99 ms | gateway/node");
    for (std::size_t clients : {1, 32}) {
        Load ours = run_load(gateway->port, request(gateway->port), clients, per_point);
        Load theirs = run_load(node_port, request(node_port), clients, per_point);
        double our_rate = static_cast<double>(ours.requests) / ours.seconds;
        double their_rate = static_cast<double>(theirs.requests) / theirs.seconds;
        std::printf("   %7zu | %12.0f | %7.3f | %7.3f | %9.0f | %7.3f | %7.3f | %11.2fx%s\n", clients, our_rate, ours.p50_ms, ours.p99_ms,
                    their_rate, theirs.p50_ms, theirs.p99_ms, their_rate > 0 ? our_rate / their_rate : 0.0,
                    ours.errors + theirs.errors ? fmt::format("  ({} errors)", ours.errors + theirs.errors).c_str() : "");
    }
    return 0;
}
