// MCP tool-call round trips per second to the reference server (server-everything from
// tests/peers/mcp): its echo tool over stdio and over streamable HTTP on loopback, one call
// at a time as the client makes them; and over stdio beside the official Node SDK client
// (tests/peers/mcp/sdk-echo-calls.mjs) making the same calls to its own copy of the server,
// the two taking turns.
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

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

// Counters: "ours_calls_s", "node_sdk_calls_s" (medians of 5 turns of 1,000 calls each) and
// "x_node_sdk" (ours over the SDK's: above 1 means the desktop's client is faster).
void McpEchoBesideNodeSdk(benchmark::State& state) {
    constexpr int CALLS = 1000;
    qir::test::TempDir dir;
    qir::shell::App app(qir::shell::Paths{dir.path(), dir.path() / "logs"});
    qir::mcp::McpServerConfig config;
    config.id = config.name = "everything";
    config.transport = "stdio";
    config.command = "node";
    config.args = {qir::test::everything_server().string(), "stdio"};
    auto server = qir::mcp::connect_server(app, config);
    if (!server) return state.SkipWithError(server.error().c_str());
    const nlohmann::json arguments = {{"message", "round trip"}};
    std::vector<double> ours, theirs;
    for (auto _ : state) {
        for (int turn = 0; turn < 5; ++turn) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < CALLS; ++i)
                if (auto result = qir::mcp::call_tool(*server, "echo", arguments); !result) return state.SkipWithError(result.error().c_str());
            ours.push_back(CALLS / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            auto node = qir::test::run_program({"node", qir::test::mcp_peer("sdk-echo-calls.mjs").string(), std::to_string(CALLS),
                                                qir::test::everything_server().string(), "stdio"});
            auto answer = nlohmann::json::parse(node.output, nullptr, false);
            if (node.status != 0 || !answer.contains("seconds")) return state.SkipWithError(("the SDK client failed: " + node.errors).c_str());
            theirs.push_back(CALLS / answer["seconds"].get<double>());
        }
    }
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    state.counters["ours_calls_s"] = median(ours);
    state.counters["node_sdk_calls_s"] = median(theirs);
    state.counters["x_node_sdk"] = median(ours) / median(theirs);
}
BENCHMARK(McpEchoBesideNodeSdk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
