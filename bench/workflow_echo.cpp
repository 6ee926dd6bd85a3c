// A pack procedure of 20 server-everything "echo" steps through run_pack_procedure (each step
// with its refusal checks, schema check, approval, audited call and events), beside the MCP
// SDK's Node client making the same 20 calls on its own connection; the median of each over
// the runs and the ratio. Both servers run over stdio from tests/peers/mcp.
//
// "echo" reads as a tool that may change things, so every step asks the owner: the bench
// approves each request as it is announced, as an owner who answers at once would, and the
// approval carries out the call.
//
// Usage: qir_workflow_bench [runs] (default 15).
#include "mcp/mcp.hpp"
#include "packs/skills.hpp"
#include "packs/skills_author.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "workflows/workflow_engine.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
constexpr int STEPS = 20;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace qir;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    if (!std::filesystem::exists(test::everything_server())) {
        fmt::print(stderr, "tests/peers/mcp is not installed (scripts/setup.sh)\n");
        return 1;
    }

    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto servers = app.state().manage(std::make_shared<mcp::McpState>());
    app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
    std::size_t refused = 0;
    app.events().listen([&](const shell::Event& event) {
        if (event.name != "approval-requested") return;
        auto id = json::parse(event.payload_json)["id"].get<std::string>();
        if (!approval_actions::approve(app, id, std::nullopt)) ++refused;
    });
    mcp::McpServerConfig config;
    config.id = config.name = "everything";
    config.transport = "stdio";
    config.command = "node";
    config.args = {test::everything_server().string(), "stdio"};
    auto live = mcp::connect_server(app, config);
    if (!live) {
        fmt::print(stderr, "server-everything did not start: {}\n", live.error());
        return 1;
    }
    (void)mcp::insert_live_server(*servers, "everything", std::move(*live));

    json steps = json::array();
    for (int i = 0; i < STEPS; ++i)
        steps.push_back({{"action", "echo"}, {"server_id", "everything"}, {"tool_name", "echo"},
                         {"parameters", {{"message", fmt::format("step {}", i)}}}, {"description", "echo"}});
    json procedure{{"id", "echoes"}, {"name", "Echoes"}, {"description", ""}, {"trigger", ""}, {"steps", steps}};
    if (!skills::create_pack(app, "Bench", "", {}) || !skills::save_procedure(app, "bench", procedure.dump())) return 1;

    shell::Payload payload = json{{"packId", "bench"}, {"procedureId", "echoes"}};
    std::vector<double> ours;
    for (int run = 0; run <= runs; ++run) {  // run 0 warms up
        auto start = Clock::now();
        auto answer = workflow_engine::run_pack_procedure(app, shell::Args("run_pack_procedure", payload));
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!answer || (*answer)["status"] != "completed" || refused != 0) {
            fmt::print(stderr, "the run failed: {}\n", answer ? answer->dump() : answer.error());
            return 1;
        }
        if (run > 0) ours.push_back(seconds);
    }
    test::stop_live_servers(*servers);

    // The client script sits beside the scripted server, where the SDK resolves.
    auto node = test::run_program({"node", (test::scripted_server().parent_path() / "echo-client.mjs").string(),
                                   test::everything_server().string(), std::to_string(STEPS), std::to_string(runs + 1)});
    if (node.status != 0) {
        fmt::print(stderr, "the SDK client failed: {}\n", node.errors);
        return 1;
    }
    std::vector<double> sdk;
    std::istringstream lines(node.output);
    double seconds = 0;
    for (bool first = true; lines >> seconds; first = false)
        if (!first) sdk.push_back(seconds);
    if (sdk.empty()) return 1;

    const double a = median(ours), b = median(sdk);
    fmt::print("runs: {} of {} echo steps\n", runs, STEPS);
    fmt::print("run_pack_procedure: {:.2f} ms per run ({:.3f} ms per step)\n", a * 1e3, a * 1e3 / STEPS);
    fmt::print("MCP SDK Node client: {:.2f} ms per {} calls ({:.3f} ms per call)\n", b * 1e3, STEPS, b * 1e3 / STEPS);
    fmt::print("ratio (ours / SDK client): {:.2f}\n", a / b);
    return 0;
}
