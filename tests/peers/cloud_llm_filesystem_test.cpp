// A hosted turn's calls to the real reference filesystem server (server-filesystem over
// stdio): a read inside the allowed folders runs unasked and comes back fenced; a read of a
// path outside them asks the owner first, though the tool only reads, and a refusal keeps it
// from ever reaching the server.
#include "engines/hosted/cloud_llm_chat.hpp"

#include "core/util.hpp"
#include "engines/hosted/cost.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_launch.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

namespace qir::cloud_llm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

constexpr const char* FS_KEY = "sk-ant-fs-key-0123456789";

class FilesystemTurn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::filesystem_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        test::install_memory_vault(json{{"cloud.anthropic.api_key", FS_KEY}}.dump());
        app.state().manage(std::make_shared<cost::BudgetState>());
        app.state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
        app.state().manage(servers);
        fs::create_directories(work());
        fs::create_directories(outside());
        {
            std::ofstream(work() / "inside.txt") << "inside text";
            std::ofstream(outside() / "private.txt") << "private text";
        }
        ASSERT_TRUE(settings::write_string(app, "workspace_path", work().string()));
        ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", server.url("/v1/messages")));

        // The filesystem server is started on the allowed folders, as at start-up.
        mcp::refresh_filesystem_roots(app);
        mcp::McpServerConfig config;
        config.id = "filesystem";
        config.name = "Files";
        config.transport = "stdio";
        config.command = "node";
        config.args = {test::filesystem_server().string(), work().string()};
        auto live = mcp::connect_server(app, config);
        ASSERT_TRUE(live) << live.error();
        offered = live->tools;
        (void)mcp::insert_live_server(*servers, "filesystem", std::move(*live));  // the map was empty

        set_approver([this](shell::App&, const std::string&, const std::string& server_id, const std::string& tool, const json& input,
                            const std::string&, std::uint64_t) {
            std::lock_guard guard(lock);
            asked.push_back(json{{"server_id", server_id}, {"tool", tool}, {"input", input}});
            return ApprovalOutcome::declined();
        });
    }
    void TearDown() override {
        set_approver(nullptr);
        mcp::set_filesystem_server_roots({});
        test::install_memory_vault();
        test::stop_live_servers(*servers);
    }
    fs::path work() const { return dir.path() / "work"; }
    fs::path outside() const { return dir.path() / "outside"; }

    Result<std::string> turn() {
        return chat_turn::run_turn("fs-conv", "fs-turn-" + util::uuid_v4(), chat_turn::TurnKind::Hosted, [&](std::stop_token stop) {
            return run_hosted_turn(app, {{"user", "Read the file", {}}}, offered, anthropic_provider("claude-sonnet-5-5"), FS_KEY, "fs-conv", stop);
        });
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>();
    std::vector<ToolDefinition> offered;
    test::FakeLlmServer server;
    std::mutex lock;
    std::vector<json> asked;
};

TEST_F(FilesystemTurn, AReadInsideRunsUnaskedAndComesBackFenced) {
    std::string path = (work() / "inside.txt").string();
    server.push({.chunks = test::anthropic_tool_stream("", {{"toolu_in", "read_text_file", {"{\"path\": \"" + path + "\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({"ok"}, 5, 1)});
    auto reply = turn();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(asked.empty());
    json block = server.requests().at(1).json()["messages"][2]["content"][0];
    std::string text = block["content"];
    EXPECT_TRUE(text.starts_with("<<<UNTRUSTED_DATA source=\"mcp:read_text_file\">>>")) << text;
    EXPECT_THAT(text, HasSubstr("inside text"));
}

TEST_F(FilesystemTurn, AReadOutsideTheFoldersAsksFirstAndARefusalNeverReachesTheServer) {
    std::string path = (outside() / "private.txt").string();
    server.push({.chunks = test::anthropic_tool_stream("Reading.", {{"toolu_out", "read_text_file", {"{\"path\": \"", path + "\"}"}}})});
    auto reply = turn();
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (json{{"server_id", "filesystem"}, {"tool", "read_text_file"}, {"input", {{"path", path}}}}));
    EXPECT_THAT(*reply, HasSubstr("I stopped here. `read_text_file` was not performed because you declined it"));
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace qir::cloud_llm
