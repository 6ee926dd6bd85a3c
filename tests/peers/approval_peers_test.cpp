// An MCP call approved on the desktop runs on the real reference server (server-everything
// over stdio) and reaches the waiting request as its result; a server that changed after the
// request was checked does not run it. The device-owner check spends a token of the real
// owner-check library's stand-in.
#include "tools/approval_actions.hpp"

#include "mcp/mcp.hpp"
#include "protection/local_auth.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_policy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::approval_actions {
namespace {

namespace fs = std::filesystem;

class ApprovalPeers : public ::testing::Test {
protected:
    void SetUp() override {
        app.state().manage(queue);
        app.state().manage(servers);
    }

    Result<void> start_everything(const std::string& id) {
        mcp::McpServerConfig config;
        config.id = id;
        config.name = "Everything";
        config.transport = "stdio";
        config.command = "node";
        config.args = {test::everything_server().string(), "stdio"};
        auto live = mcp::connect_server(app, config);
        if (!live) return fail(live.error());
        mcp::insert_live_server(*servers, id, std::move(*live)).reset();  // a replaced server's child is stopped as it goes
        return {};
    }
    mcp::ServerIdentity identity_of(const std::string& id) {
        return mcp::with_servers(*servers, [&](const mcp::LiveServers& live_servers) -> mcp::ServerIdentity {
            const mcp::McpServerInfo& live = live_servers.at(id)->info;
            return {live.id, live.fingerprint, live.argv, live.env_names};
        });
    }
    approval_gate::Finished result_of(const std::string& action_id) {
        return std::get<approval_gate::Finished>(queue->results.lock()->at(action_id));
    }
    void TearDown() override { test::stop_live_servers(*servers); }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<mcp::McpState> servers = std::make_shared<mcp::McpState>();
};

TEST_F(ApprovalPeers, ApprovedMcpCallRunsOnTheServerItWasCheckedAgainst) {
    if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    ASSERT_TRUE(start_everything("everything"));

    struct Case {
        const char* name;
        std::string tool;
        std::function<mcp::ServerIdentity(mcp::ServerIdentity)> identity;
        std::string text;
        bool is_error;
    };
    const Case cases[] = {
        {"same server", "echo", [](auto same) { return same; }, "Echo: approved", false},
        {"restarted with another command", "echo",
         [](auto changed) {
             changed.argv.push_back("--other");
             return changed;
         },
         "`echo` was not run: the MCP server everything changed after it was checked.", true},
        {"reconfigured", "echo",
         [](auto changed) {
             changed.fingerprint = std::string(64, '0');
             return changed;
         },
         "`echo` was not run: the MCP server everything changed after it was checked.", true},
        {"tool the server does not offer", "no_such_tool", [](auto same) { return same; }, "Tool not found", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        approval_gate::PendingApproval entry;
        entry.id = "mcp-" + std::to_string(++n);
        entry.conversation_id = "conv-" + std::to_string(n);
        entry.tool_name = c.tool;
        entry.server_id = "everything";
        entry.server_identity = c.identity(identity_of("everything"));
        entry.input_json = R"({"message":"approved"})";
        ASSERT_FALSE(approval_gate::enqueue(*queue, entry));
        ASSERT_TRUE(approve(app, entry.id, std::nullopt)) << "the call's outcome travels as its result";
        auto result = result_of(entry.id);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.is_error, c.is_error);
    }
}

// A site's WordPress connection is refused on the approve path as on every other: a request
// from a scheduled run or a phone job is not tied to a site, so approving it runs nothing.
TEST_F(ApprovalPeers, ASitesWordPressServerRunsOnlyForAttendedRuns) {
    if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
    const std::string server = "wordpress-site@example.com";
    ASSERT_TRUE(start_everything(server));
    struct Case {
        const char* origin;
        std::string text;
        bool is_error;
    };
    const Case cases[] = {
        {"auto-nightly-report", std::string(tool_policy::WORDPRESS_REFUSED), true},
        {"monitor-ads", std::string(tool_policy::WORDPRESS_REFUSED), true},
        {"remote-job-7", std::string(tool_policy::WORDPRESS_REFUSED), true},
        {"conv-with-site-open", "Echo: approved", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        approval_gate::PendingApproval entry;
        entry.id = std::string("wp-") + c.origin;
        entry.conversation_id = c.origin;
        entry.tool_name = "echo";
        entry.server_id = server;
        entry.server_identity = identity_of(server);
        entry.input_json = R"({"message":"approved"})";
        ASSERT_FALSE(approval_gate::enqueue(*queue, entry));
        ASSERT_TRUE(approve(app, entry.id, std::nullopt));
        auto result = result_of(entry.id);
        EXPECT_EQ(result.text, c.text);
        EXPECT_EQ(result.is_error, c.is_error);
    }
}

TEST_F(ApprovalPeers, OwnerTokenIsSpentOnceForItsTool) {
    ASSERT_TRUE(local_auth::load_shim(test::local_auth_testshim()));
    test::TempDir scratch;
    ::setenv("QIR_TEST_LOCAL_AUTH_CALLS", (scratch.path() / "calls").c_str(), 1);
    ::setenv("QIR_TEST_LOCAL_AUTH_GATE", (scratch.path() / "gate").c_str(), 1);
    ::setenv("QIR_TEST_LOCAL_AUTH_ANSWER", "yes", 1);
    auto issue = [&](const std::string& tool) {
        shell::Payload payload = nlohmann::json{{"reason", "Confirm it's you"}, {"tool", tool}};
        auto token = local_auth::local_auth_verify(app, shell::Args("local_auth_verify", payload));
        EXPECT_TRUE(token) << token.error();
        return token ? token->get<std::string>() : std::string();
    };
    const std::string for_other_tool = issue("list_sitemaps");
    const std::string token = issue("submit_sitemap");
    for (const char* name : {"QIR_TEST_LOCAL_AUTH_CALLS", "QIR_TEST_LOCAL_AUTH_GATE", "QIR_TEST_LOCAL_AUTH_ANSWER"}) ::unsetenv(name);

    approval_gate::PendingApproval entry;
    entry.id = "owner";
    entry.conversation_id = "conv";
    entry.tool_name = "submit_sitemap";
    ASSERT_FALSE(approval_gate::enqueue(*queue, entry));
    EXPECT_FALSE(approve(app, "owner", for_other_tool)) << "a token is scoped to the tool it was issued for";
    ASSERT_TRUE(approve(app, "owner", token));
    EXPECT_TRUE(local_auth::consume_auth_token("list_sitemaps", for_other_tool)) << "a refused token is not spent";
    EXPECT_FALSE(local_auth::consume_auth_token("submit_sitemap", token)) << "the accepted token is spent";
}

}  // namespace
}  // namespace qir::approval_actions
