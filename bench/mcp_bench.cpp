// MCP tool-call round trips per second to the reference server (server-everything from
// tests/peers/mcp): its echo tool over stdio and over streamable HTTP on loopback, one call
// at a time as the client makes them.
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>

namespace {

void run_echo(benchmark::State& state, qir::mcp::LiveMcpServer& server) {
    nlohmann::json arguments = {{"message", "round trip"}};
    for (auto _ : state) {
        auto result = qir::mcp::call_tool(server, "echo", arguments);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

void McpToolCallStdio(benchmark::State& state) {
    qir::test::TempDir dir;
    qir::shell::App app(qir::shell::Paths{dir.path(), dir.path() / "logs"});
    qir::mcp::McpServerConfig config;
    config.id = config.name = "everything";
    config.transport = "stdio";
    config.command = "node";
    config.args = {qir::test::everything_server().string(), "stdio"};
    auto server = qir::mcp::connect_server(app, config);
    if (!server) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    run_echo(state, *server);
}
BENCHMARK(McpToolCallStdio)->UseRealTime();

void McpToolCallStreamableHttp(benchmark::State& state) {
    qir::test::TempDir dir;
    qir::shell::App app(qir::shell::Paths{dir.path(), dir.path() / "logs"});
    int port = qir::test::free_port();
    qir::test::NodeServer http(qir::test::everything_server(), {"streamableHttp"}, {{"PORT", std::to_string(port)}});
    if (http.wait_for("listening on port").empty()) {
        state.SkipWithError("server-everything did not start");
        return;
    }
    qir::mcp::McpServerConfig config;
    config.id = config.name = "everything-http";
    config.transport = "http";
    config.url = fmt::format("http://127.0.0.1:{}/mcp", port);
    auto server = qir::mcp::connect_server(app, config);
    if (!server) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    run_echo(state, *server);
}
BENCHMARK(McpToolCallStreamableHttp)->UseRealTime();

}  // namespace
