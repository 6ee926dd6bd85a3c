// MCP tool-call round trips per second to the reference server (server-everything from
// tests/peers/mcp): its echo tool over stdio and over streamable HTTP on loopback, one call
// at a time as the client makes them; and over stdio beside the official Node SDK client
// (tests/peers/mcp/sdk-echo-calls.mjs) making the same calls to its own copy of the server,
// both clients and both servers started once and warm, the two taking turns, with each
// client's CPU per call and its server's beside the calls per second.
#include "mcp/mcp.hpp"
#include "shell/app.hpp"
#include "support/line_peer.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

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

// utime + stime of process `pid`, in seconds; 0 when it cannot be read.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i)
        if (i >= 11) ticks += std::stod(field);  // fields 14 and 15: utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process's own children running `script` (our client's server, not the SDK's).
std::vector<pid_t> children_running(const std::string& script) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        pid_t parent = 0;
        while (std::getline(status, line))
            if (line.starts_with("PPid:")) parent = std::stoi(line.substr(5));
        if (parent != ::getpid()) continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (args.find(script) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

double self_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// Our client and the official Node SDK client (tests/peers/mcp/sdk-echo-calls.mjs), each
// connected once to a copy of server-everything of its own over stdio and warmed by 300 calls,
// then taking turns of 1,000 echo calls. Per turn: calls per second, the client's CPU per call
// (this process's; the SDK client's process) and its server's CPU per call. Counters are the
// medians over the turns; "x_calls_s" is ours over the SDK's calls per second (above 1: ours
// is faster) and "x_client_cpu" ours over the SDK's client CPU per call (below 1: ours costs
// less), each the median of the per-turn ratios, with the lowest and highest beside it.
void McpEchoBesideNodeSdk(benchmark::State& state) {
    constexpr int CALLS = 1000;
    constexpr int WARM_CALLS = 300;
    constexpr int TURNS = 9;
    qir::test::TempDir dir;
    qir::shell::App app(qir::shell::Paths{dir.path(), dir.path() / "logs"});
    qir::mcp::McpServerConfig config;
    config.id = config.name = "everything";
    config.transport = "stdio";
    config.command = "node";
    config.args = {qir::test::everything_server().string(), "stdio"};
    auto server = qir::mcp::connect_server(app, config);
    if (!server) return state.SkipWithError(server.error().c_str());
    const auto ours_server = children_running(qir::test::everything_server().string());
    if (ours_server.size() != 1) return state.SkipWithError("our server's process was not found");
    qir::test::LinePeer sdk({"node", qir::test::mcp_peer("sdk-echo-calls.mjs").string(), qir::test::everything_server().string(), "stdio"});
    if (auto ready = sdk.read_line(std::chrono::seconds(60)); !ready || ready->find("ready") == std::string::npos)
        return state.SkipWithError("the SDK client did not start");

    const nlohmann::json arguments = {{"message", "round trip"}};
    struct Turn {
        double calls_s, cpu_us, server_cpu_us;
    };
    auto ours_turn = [&](int calls) -> std::optional<Turn> {
        const double server_before = process_cpu_seconds(ours_server[0]);
        const double cpu_before = self_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            if (auto result = qir::mcp::call_tool(*server, "echo", arguments); !result) return std::nullopt;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return Turn{calls / seconds, (self_cpu_seconds() - cpu_before) * 1e6 / calls,
                    (process_cpu_seconds(ours_server[0]) - server_before) * 1e6 / calls};
    };
    auto sdk_turn = [&](int calls) -> std::optional<Turn> {
        if (!sdk.send_line(std::to_string(calls))) return std::nullopt;
        auto line = sdk.read_line(std::chrono::seconds(120));
        auto answer = nlohmann::json::parse(line.value_or(""), nullptr, false);
        if (!answer.contains("seconds")) return std::nullopt;
        return Turn{calls / answer["seconds"].get<double>(), answer["cpu_seconds"].get<double>() * 1e6 / calls,
                    answer["server_cpu_seconds"].get<double>() * 1e6 / calls};
    };
    if (!ours_turn(WARM_CALLS) || !sdk_turn(WARM_CALLS)) return state.SkipWithError("the warm-up calls failed");

    std::vector<double> ours_calls, sdk_calls, ours_cpu, sdk_cpu, ours_server_cpu, sdk_server_cpu, x_calls, x_cpu;
    for (auto _ : state) {
        for (int turn = 0; turn < TURNS; ++turn) {
            auto ours = ours_turn(CALLS);
            if (!ours) return state.SkipWithError("a call of our client failed");
            auto theirs = sdk_turn(CALLS);
            if (!theirs) return state.SkipWithError("the SDK client failed");
            ours_calls.push_back(ours->calls_s);
            sdk_calls.push_back(theirs->calls_s);
            ours_cpu.push_back(ours->cpu_us);
            sdk_cpu.push_back(theirs->cpu_us);
            ours_server_cpu.push_back(ours->server_cpu_us);
            sdk_server_cpu.push_back(theirs->server_cpu_us);
            x_calls.push_back(ours->calls_s / theirs->calls_s);
            x_cpu.push_back(ours->cpu_us / theirs->cpu_us);
        }
    }
    state.counters["ours_calls_s"] = median(ours_calls);
    state.counters["sdk_calls_s"] = median(sdk_calls);
    state.counters["x_calls_s"] = median(x_calls);
    state.counters["x_calls_s_min"] = *std::ranges::min_element(x_calls);
    state.counters["x_calls_s_max"] = *std::ranges::max_element(x_calls);
    state.counters["ours_cpu_us_call"] = median(ours_cpu);
    state.counters["sdk_cpu_us_call"] = median(sdk_cpu);
    state.counters["x_client_cpu"] = median(x_cpu);
    state.counters["x_client_cpu_min"] = *std::ranges::min_element(x_cpu);
    state.counters["x_client_cpu_max"] = *std::ranges::max_element(x_cpu);
    state.counters["ours_server_cpu_us_call"] = median(ours_server_cpu);
    state.counters["sdk_server_cpu_us_call"] = median(sdk_server_cpu);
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
