// The real Gmail connector server (@gongrzhe/server-gmail-autoauth-mcp, tests/peers/connectors)
// reads the files a Google sign-in wrote and lists its tools, with no network to reach.
#include "integrations/sign_in_fixture.hpp"
#include "mcp/mcp.hpp"
#include "support/build_paths.hpp"

namespace qir::connector_peers {
namespace {

namespace fs = std::filesystem;

fs::path gmail_server() {
    return test::source_dir() / "tests/peers/connectors/node_modules/@gongrzhe/server-gmail-autoauth-mcp/dist/index.js";
}

class GmailServer : public test::SignInFixture {};

TEST_F(GmailServer, ListsItsToolsFromTheFilesTheSignInWrote) {
    ASSERT_TRUE(fs::exists(gmail_server())) << "tests/peers/connectors is not installed (scripts/setup.sh)";
    authorize_with("/o/oauth2/v2/auth", "code-1");
    platform.reply("POST", "/token",
                   test::PlatformReply::json(200, {{"access_token", "ya29.a"}, {"refresh_token", "1//r"}, {"scope", "https://mail.google.com/"}}),
                   false);
    auto answer = test::call_command(app, "google_oauth_connect");
    ASSERT_TRUE(answer.resolved) << answer.value.dump();

    mcp::McpServerConfig config;
    config.id = "gmail";
    config.name = "Gmail";
    config.transport = "stdio";
    // A network namespace of its own: the server can only have read the files.
    config.command = "unshare";
    config.args = {"--user", "--map-root-user", "--net", "node", gmail_server().string()};
    config.env = {{"HOME", dir.path().string()}};
    auto server = mcp::connect_server(app, config);
    ASSERT_TRUE(server) << server.error();
    std::vector<std::string> names;
    for (const auto& tool : server->tools) names.push_back(tool.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "send_email"), names.end()) << testing::PrintToString(names);
    EXPECT_NE(std::find(names.begin(), names.end(), "search_emails"), names.end()) << testing::PrintToString(names);
    EXPECT_TRUE(mcp::stop_server_process(*server));
}

}  // namespace
}  // namespace qir::connector_peers
