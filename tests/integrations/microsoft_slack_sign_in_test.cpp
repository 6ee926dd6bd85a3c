// The Microsoft and Slack sign-ins: PKCE against RFC 7636's own example, the authorization
// addresses, the files, and Slack's answers; Slack's fixed port is tried in a network
// namespace of its own, so nothing else on this machine can hold it.
#include "core/url.hpp"
#include "integrations/microsoft_oauth.hpp"
#include "integrations/sign_in_fixture.hpp"
#include "integrations/slack_oauth.hpp"

#include "mcp/mcp.hpp"
#include "mcp/mcp_config.hpp"
#include "support/build_paths.hpp"
#include "support/inside.hpp"

#include <cerrno>
#include <cstring>
#include <regex>

namespace qir::integrations_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(MicrosoftAddress, EncodesTheRedirectAndTheScopes) {
    const std::string address = microsoft_oauth::authorization_url("https://login.example", "0123abcd-4567-89ab-cdef-0123456789ab", 53682,
                                                                   "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "st");
    EXPECT_EQ(address,
              "https://login.example/common/oauth2/v2.0/authorize?client_id=0123abcd-4567-89ab-cdef-0123456789ab&response_type=code"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A53682&response_mode=query"
              "&scope=offline_access%20openid%20email%20User.Read%20Mail.ReadWrite%20Calendars.ReadWrite%20Files.ReadWrite.All"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&state=st");
}

using MicrosoftSignIn = test::SignInFixture;

TEST_F(MicrosoftSignIn, SavesTheTokensPrivatelyAndWritesGraphEnv) {
    authorize_with("/common/oauth2/v2.0/authorize", "M.code");
    platform.reply("POST", "/common/oauth2/v2.0/token", test::PlatformReply::json(200, {{"access_token", "eyJ.access"}, {"token_type", "Bearer"}}),
                   false);
    auto answer = test::call_command(app, "microsoft_oauth_connect");
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    const fs::path token_file = dir / "data" / "microsoft" / "token.json";
    EXPECT_EQ(answer.value, json({{"success", true},
                                  {"token_path", token_file.string()},
                                  {"client_id", clients.microsoft_client_id},
                                  {"tenant", "common"},
                                  {"message", "Microsoft connected — tokens saved."}}));
    EXPECT_EQ(test::mode_of(token_file), 0600u);
    EXPECT_EQ(test::mode_of(token_file.parent_path()), 0700u);
    EXPECT_EQ(json::parse(test::read_file(token_file)),
              json({{"access_token", "eyJ.access"},
                    {"client_id", clients.microsoft_client_id},
                    {"refresh_token", ""},
                    {"scopes", microsoft_oauth::SCOPES},
                    {"tenant", "common"},
                    {"token_uri", platform.base_url() + "/common/oauth2/v2.0/token"}}));

    // The exchange carries the verifier whose challenge the browser was given.
    const auto opened_address = opened().at(0);
    const std::string line = "GET " + opened_address.substr(opened_address.find("/common/")) + " HTTP/1.1";
    const auto exchange = platform.requests_to("POST", "/common/oauth2/v2.0/token").at(0);
    const std::string form_line = "GET /?" + exchange.body + " HTTP/1.1";
    const auto verifier = oauth_util::query_param(form_line, "code_verifier");
    ASSERT_TRUE(verifier);
    EXPECT_EQ(oauth_util::pkce_challenge(*verifier), oauth_util::query_param(line, "code_challenge"));
    EXPECT_EQ(oauth_util::query_param(form_line, "code"), "M.code");
    EXPECT_EQ(oauth_util::query_param(form_line, "redirect_uri"), oauth_util::query_param(line, "redirect_uri"));

    auto env = test::call_command(app, "write_microsoft_credentials");
    ASSERT_TRUE(env.resolved);
    const std::string text = test::read_file(env.value.get<std::string>());
    EXPECT_EQ(text.size(), 80u);
    EXPECT_EQ(text, "MSGRAPH_CLIENT_ID=" + clients.microsoft_client_id + "\nMSGRAPH_TENANT_ID=common\n");
}

TEST_F(MicrosoftSignIn, AFailedWriteGivesItsOwnError) {
    const fs::path env = dir / "data" / "microsoft" / "graph.env";
    fs::create_directories(env);
    auto answer = test::call_command(app, "write_microsoft_credentials");
    ASSERT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, "cannot replace " + env.string() + ": Is a directory");
}

TEST_F(MicrosoftSignIn, AnErrorObjectFailsWithTheWholeAnswer) {
    authorize_with("/common/oauth2/v2.0/authorize", "M.code");
    platform.reply("POST", "/common/oauth2/v2.0/token", test::PlatformReply::json(400, {{"error", "invalid_grant"}}), false);
    auto answer = test::call_command(app, "microsoft_oauth_connect");
    ASSERT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, R"(Microsoft did not return an access token: {"error":"invalid_grant"})");
    EXPECT_FALSE(fs::exists(dir / "data" / "microsoft" / "token.json"));
}

TEST(SlackAnswers, OnlyABooleanOkSucceedsAndTheTokenStaysInTheVault) {
    struct Case {
        const char* name;
        json answer;
        std::optional<std::string> failure;
        std::optional<std::string> token;
        std::optional<std::string> team;
    };
    const Case cases[] = {
        {"invalid code", {{"ok", false}, {"error", "invalid_code"}}, "Slack OAuth failed: invalid_code", {}, {}},
        {"no error text", {{"ok", false}}, "Slack OAuth failed: unknown error", {}, {}},
        {"ok as text", {{"ok", "true"}, {"access_token", "xoxb-1"}}, "Slack OAuth failed: unknown error", {}, {}},
        {"no token", {{"ok", true}}, std::nullopt, {}, {}},
        {"no team", {{"ok", true}, {"access_token", "xoxb-2"}}, std::nullopt, "xoxb-2", {}},
        {"all", {{"ok", true}, {"access_token", "xoxb-3"}, {"team", {{"id", "T123"}}}}, std::nullopt, "xoxb-3", "T123"},
    };
    for (const auto& c : cases) {
        test::install_memory_vault();
        auto result = slack_oauth::finish(c.answer);
        if (c.failure) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name << ": " << result.error();
            EXPECT_EQ(result->dump(), json({{"success", true}, {"team_id", c.team.value_or("")}}).dump()) << c.name;
            EXPECT_EQ(result->dump().find("xoxb"), std::string::npos) << c.name;
        }
        EXPECT_EQ(keystore::get_secret("mcp.slack.SLACK_BOT_TOKEN"), c.token) << c.name;
        EXPECT_EQ(keystore::get_secret("mcp.slack.SLACK_TEAM_ID"), c.team) << c.name;
    }
}

TEST(SlackAddress, EncodesTheScopesAndTheRedirect) {
    const std::string address = slack_oauth::authorization_url("https://slack.example", "123.456", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "st");
    EXPECT_EQ(address,
              "https://slack.example/oauth/v2/authorize?client_id=123.456&scope=channels%3Aread%2Cchannels%3Ahistory%2Cchat%3Awrite"
              "%2Cfiles%3Aread%2Cfiles%3Awrite%2Cusers%3Aread%2Cusers%3Aread.email%2Cim%3Aread%2Cim%3Ahistory%2Cgroups%3Aread"
              "%2Cgroups%3Ahistory&redirect_uri=http%3A%2F%2Flocalhost%3A9876&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
              "&code_challenge_method=S256&state=st");
}

constexpr const char* SLACK_SUITE = "DISABLED_SlackInside";

TEST(SlackSignIn, RunsOnPort9876InANetworkOfItsOwn) {
    auto run = test::run_inside_own_network(SLACK_SUITE);
    EXPECT_EQ(test::check_inside_run(run, 3), "");
}

class DISABLED_SlackInside : public test::SignInFixture {
protected:
    void SetUp() override {
        if (!test::inside(SLACK_SUITE)) GTEST_SKIP() << "runs inside SlackSignIn's network namespace";
        ASSERT_TRUE(loopback) << std::strerror(errno);
        SignInFixture::SetUp();
    }
};

TEST_F(DISABLED_SlackInside, APortHeldElsewhereFailsBeforeAnyBrowserOpens) {
    auto holder = oauth_util::bind_port(slack_oauth::PORT);
    ASSERT_TRUE(holder) << holder.error();
    auto answer = test::call_command(app, "slack_oauth_connect");
    ASSERT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value,
              "Couldn't open localhost:9876 for sign-in: Address already in use. Close whatever uses that port and retry.");
    EXPECT_TRUE(opened().empty());
}

// The first sign-in's answered redirect leaves the fixed port in TIME_WAIT; a retry right
// after it binds the port all the same.
TEST_F(DISABLED_SlackInside, ASecondSignInRightAfterTheFirstGetsThePort) {
    authorize_with("/oauth/v2/authorize", "slack-code");
    platform.reply("POST", "/api/oauth.v2.access", test::PlatformReply::json(200, {{"ok", true}, {"access_token", "xoxb-again"}}), false);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto answer = test::call_command(app, "slack_oauth_connect");
        ASSERT_TRUE(answer.resolved) << "attempt " << attempt << ": " << answer.value.dump();
    }
    EXPECT_EQ(opened().size(), 2u);
    EXPECT_EQ(platform.requests_to("POST", "/api/oauth.v2.access").size(), 2u);
}

TEST_F(DISABLED_SlackInside, TheBotTokenGoesToTheVaultAndNotToThePage) {
    authorize_with("/oauth/v2/authorize", "slack-code");
    platform.reply("POST", "/api/oauth.v2.access",
                   test::PlatformReply::json(200, {{"ok", true}, {"access_token", "xoxb-secret"}, {"team", {{"id", "T0001"}}}}), false);
    auto answer = test::call_command(app, "slack_oauth_connect");
    ASSERT_TRUE(answer.resolved) << answer.value.dump();
    EXPECT_EQ(answer.value, json({{"success", true}, {"team_id", "T0001"}}));
    EXPECT_EQ(keystore::get_secret("mcp.slack.SLACK_BOT_TOKEN"), "xoxb-secret");
    EXPECT_EQ(keystore::get_secret("mcp.slack.SLACK_TEAM_ID"), "T0001");
    const auto exchange = platform.requests_to("POST", "/api/oauth.v2.access").at(0);
    const auto verifier = oauth_util::query_param("GET /?" + exchange.body + " HTTP/1.1", "code_verifier");
    ASSERT_TRUE(verifier);
    const std::string opened_address = opened().at(0);
    EXPECT_EQ(oauth_util::query_param("GET " + opened_address.substr(opened_address.find("/oauth/")) + " HTTP/1.1", "code_challenge"),
              oauth_util::pkce_challenge(*verifier));
    EXPECT_EQ(exchange.body, "client_id=" + url::percent_encode(clients.slack_client_id) + "&client_secret=" + clients.slack_client_secret +
                                 "&code=slack-code&code_verifier=" + *verifier + "&redirect_uri=http%3A%2F%2Flocalhost%3A9876");
    EXPECT_EQ(shown_page(), oauth_util::connected_page("Slack"));

    // The real Slack server, configured as the "slack" server that names the two vault
    // entries, starts from them in this network of no outside reach and lists its tools.
    const fs::path script = test::source_dir() / "tests/peers/connectors/node_modules/@modelcontextprotocol/server-slack/dist/index.js";
    ASSERT_TRUE(fs::exists(script)) << "tests/peers/connectors is not installed (scripts/setup.sh)";
    const json servers{{"mcpServers", json::array({{{"id", "slack"},
                                                    {"name", "Slack"},
                                                    {"enabled", true},
                                                    {"transport", "stdio"},
                                                    {"command", "node"},
                                                    {"args", {script.string()}},
                                                    {"secureKeys", {"SLACK_BOT_TOKEN", "SLACK_TEAM_ID"}}}})}};
    fs::create_directories(dir / "data");
    test::write_file(dir / "data" / "settings.json", json{{"qir_settings", servers.dump()}}.dump());
    shell::App restarted{shell::Paths{dir / "data", dir / "logs"}};
    std::optional<mcp::McpServerConfig> slack;
    for (auto& config : mcp::effective_server_configs(restarted))
        if (config.id == "slack") slack = config;
    ASSERT_TRUE(slack);
    EXPECT_EQ(slack->env["SLACK_BOT_TOKEN"], "xoxb-secret");
    EXPECT_EQ(slack->env["SLACK_TEAM_ID"], "T0001");
    auto server = mcp::connect_server(restarted, *slack);
    ASSERT_TRUE(server) << server.error();
    std::vector<std::string> names;
    for (const auto& tool : server->tools) names.push_back(tool.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "slack_post_message"), names.end()) << testing::PrintToString(names);
    EXPECT_TRUE(mcp::stop_server_process(*server));
}

}  // namespace
}  // namespace qir::integrations_test
