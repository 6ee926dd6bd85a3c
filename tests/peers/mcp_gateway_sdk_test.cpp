// The local gateway against the official MCP SDK client (npm @modelcontextprotocol/sdk) over
// streamable HTTP, with the token in the Authorization header and in the address: the
// handshake, the tool list, a read of a real server-everything tool through qir_read_tool,
// and a call the owner refuses, which the engine, the denial watch and the queue all see.
#include "engines/cli/mcp_host.hpp"

#include "engines/cli/mcp_host_listener.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_config.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>

namespace qir::mcp_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::StartsWith;

class GatewaySdk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        rt::set_clock(clock);
        app.state().manage(queue);
        app.state().manage(servers);
        m_listener = app.events().listen([this](const shell::Event& event) {
            {
                std::lock_guard guard(m_lock);
                if (event.name == "approval-requested") m_requested.push_back(json::parse(event.payload_json)["id"]);
            }
            m_changed.notify_all();
        });
        json document = {{"mcpServers", {{{"id", "everything"}, {"enabled", true}, {"command", "node"},
                                          {"args", {test::everything_server().string(), "stdio"}}}}}};
        ASSERT_TRUE(settings::write_string(app, "qir_settings", document.dump()));
        ASSERT_TRUE(mcp::ensure_server_running(app, "everything"));  // writes the catalogue
        ASSERT_TRUE(start_gateway(app));
        info = gateway_info(app);
    }
    void TearDown() override {
        if (m_listener) app.events().unlisten(m_listener);
        test::stop_live_servers(*servers);
        rt::set_clock(nullptr);
    }

    // The SDK client's run: what it printed, parsed.
    json run_client(const std::string& mode, const json& calls) {
        test::ProgramRun run = test::run_program({"node", test::mcp_peer("gateway-client.mjs").string(),
                                                  fmt::format("http://127.0.0.1:{}/mcp", info->port), info->token, mode, calls.dump()});
        EXPECT_EQ(run.status, 0) << run.errors;
        json parsed = json::parse(run.output, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << run.output << run.errors;
        return parsed;
    }
    // A refused call through qir_run_tool: the client's result, the denial the watch saw.
    std::pair<json, std::optional<approval_gate::GatewayDenial>> refused_call() {
        const std::uint64_t before = approval_gate::gateway_denial_version();
        auto client = std::async(std::launch::async, [&] {
            return run_client("bearer", json::array({{{"name", "qir_run_tool"}, {"arguments", {{"tool", "toggle-simulated-logging"}}}}}));
        });
        std::optional<std::string> id;
        {
            std::unique_lock guard(m_lock);
            if (m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return !m_requested.empty(); })) {
                id = m_requested.front();
                m_requested.erase(m_requested.begin());
            }
        }
        EXPECT_TRUE(id);
        if (id) {
            auto rejected = approval_actions::reject(app, *id);
            EXPECT_TRUE(rejected) << rejected.error();
        }
        // The waiting call polls on the process clock.
        for (int i = 0; i < 4000 && client.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
            clock->advance(cloud_llm::APPROVAL_POLL);
            rt::settle();
        }
        json result = client.get();
        EXPECT_EQ(approval_gate::gateway_denial_version(), before + 1) << "the watch changes once";
        std::uint64_t seen = before;
        std::stop_source stop;
        stop.request_stop();
        return {result, approval_gate::wait_gateway_denial(seen, stop.get_token())};
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>();
    std::shared_ptr<GatewayInfo> info;

private:
    std::mutex m_lock;  // guards m_requested
    std::condition_variable m_changed;
    std::vector<std::string> m_requested;
    std::uint64_t m_listener = 0;
};

TEST_F(GatewaySdk, TheSdkClientConnectsListsAndReadsWithEitherFormOfTheToken) {
    const json read = json::array({{{"name", "qir_read_tool"}, {"arguments", {{"tool", "get-sum"}, {"arguments", {{"a", 2}, {"b", 3}}}}}}});
    for (const std::string mode : {"bearer", "path"}) {
        json out = run_client(mode, read);
        EXPECT_EQ(out["server"], (json{{"name", "qir-gateway"}, {"version", "1.1.46"}})) << mode;
        std::vector<std::string> tools = out["tools"];
        EXPECT_EQ(tools.front(), "torvan_read") << mode;
        EXPECT_THAT(tools, Contains("qir_find_tools")) << mode;
        EXPECT_THAT(tools, Contains("qir_read_tool")) << mode;
        ASSERT_EQ(out["calls"].size(), 1u) << mode;
        const json& call = out["calls"][0];
        EXPECT_FALSE(call.value("isError", false)) << call;
        EXPECT_EQ(call["content"][0]["text"], "The sum of 2 and 3 is 5.") << call;
    }
    EXPECT_EQ(approval_gate::pending_ids_of(*queue, "cli-gateway").size(), 0u);
}

TEST_F(GatewaySdk, ARefusedCallReachesTheEngineTheWatchAndTheQueueOnce) {
    chat_turn::GatewayTurn first = chat_turn::register_gateway_turn("conv-a");
    auto [result, denial] = refused_call();
    ASSERT_EQ(result["calls"].size(), 1u);
    const json& call = result["calls"][0];
    EXPECT_TRUE(call["isError"]);
    EXPECT_THAT(call["content"][0]["text"].get<std::string>(), StartsWith("[QIR_APPROVAL_DENIED] `toggle-simulated-logging` was NOT performed"));
    ASSERT_TRUE(denial);
    EXPECT_EQ(*denial, (approval_gate::GatewayDenial{"toggle-simulated-logging", 0, "conv-a"})) << "the calling conversation";
    EXPECT_TRUE(approval_gate::pending_ids_of(*queue, "cli-gateway").empty()) << "no gateway approval stays pending";

    // While the gateway serves two conversations it cannot tell whose call it was.
    chat_turn::GatewayTurn second = chat_turn::register_gateway_turn("conv-b");
    auto [again, shared] = refused_call();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->conversation, std::nullopt);
    EXPECT_TRUE(approval_gate::pending_ids_of(*queue, "cli-gateway").empty());
}

}  // namespace
}  // namespace qir::mcp_host
