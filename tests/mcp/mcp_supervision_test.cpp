// The parts of server supervision that need no running server: the failure classifier, the
// runtime health of the settings entries, the site rule of the start command, the reply forms.
#include "mcp/mcp_bundled.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_supervision.hpp"

#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"
#include "turns/run_scope.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::mcp {
namespace {

using nlohmann::json;

TEST(ClassifyStartError, RulesInOrder) {
    struct Case {
        std::string text;
        std::string code;
    };
    const Case cases[] = {
        {"Web Search is not available in this build: its connector script web-search.mjs does not ship with it.", "unavailable"},
        {"Node.js is required to run this connector. Install it from nodejs.org", "node_missing"},
        {"Setup: Node.js is required", "unknown"},  // the first line must begin with it
        {"Connector file missing: gmail.mjs is not on this computer", "broken_install"},
        {"MCP server command 'rm' is blocked for security. Only npm/npx/node/deno/bun executables are allowed.", "blocked"},
        {"Failed to spawn MCP server 'x': No such file or directory (os error 2)", "not_installed"},
        {"MCP server 'x' init failed: connection closed", "init_failed"},
        {"request timed out after 30s", "timeout"},
        {"Connect TIMEOUT", "timeout"},
        {"missing api key for the service", "missing_credentials"},
        {"npm error code E404\nnpm error 404 Not Found - GET https://registry.npmjs.org/@x%2fnope - Not found", "package_missing"},
        {"init failed\n404 Not Found - GET https://registry.npmjs.org/nope", "init_failed"},  // rule 5 wins on the first line
        {"error\n404 not found - get https://registry.npmjs.org/nope", "package_missing"},
        {"x\nnpm ERR! code E404", "package_missing"},
        {"x\n'@x/y@9' is not in this registry.", "package_missing"},
        {"x\nNo versions available for left-pad", "package_missing"},
        {"x\nerror: Not Found on https://registry.yarnpkg.com/nope", "package_missing"},
        {"x\nnot found", "unknown"},
        {"x\nThe environment variable GITHUB_TOKEN must be set", "missing_credentials"},
        {"x\nAPI_KEY environment variable is not set", "missing_credentials"},
        {"x\nA token is required", "missing_credentials"},
        {"x\nmissing credential file", "missing_credentials"},
        {"x\nError: Cannot find module '/a/b.js'\nrequest timed out", "broken_install"},
        {"Error: Cannot find module 'x'\nthen timed out", "broken_install"},  // the time-out rule reads the first line only
        {"x\nModuleNotFoundError: No module named 'mcp'", "broken_install"},
        {"x\nRun with 'auth' first", "needs_setup"},
        {"x\nrun with \"auth\" first", "needs_setup"},
        {"x\nCredentials not found", "needs_setup"},
        {"x\nUsage: tool init <dir>", "needs_setup"},
        {"x\nusage: tool serve", "unknown"},
        {"", "unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_start_error(c.text), c.code) << c.text;
}

TEST(ServerFailures, AreKeptByIdWithTheirCode) {
    record_server_failure("failures-a", "Node.js is required");
    record_server_failure("failures-a", "MCP server 'a' init failed: x");
    {
        auto failures = lock_server_failures();
        ASSERT_TRUE(failures->contains("failures-a"));
        EXPECT_EQ(failures->at("failures-a").code, "init_failed");
        EXPECT_EQ(failures->at("failures-a").detail, "MCP server 'a' init failed: x");
    }
    clear_server_failure("failures-a");
    EXPECT_FALSE(lock_server_failures()->contains("failures-a"));
}

class RuntimeHealthTest : public ::testing::Test {
protected:
    void SetUp() override { vault = test::install_memory_vault(); }
    void TearDown() override { test::install_memory_vault(); }
    std::vector<RuntimeHealth> health_of(const json& servers) {
        EXPECT_TRUE(settings::write_string(app, "qir_settings", json{{"mcpServers", servers}}.dump()));
        return runtime_health(app);
    }
    std::shared_ptr<test::MemoryVaultState> vault;
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(RuntimeHealthTest, EachEntryIsJudgedWithoutStartingAnything) {
    ASSERT_TRUE(store_credential("vaulted", "TOKEN", "secret"));
    auto entries = health_of(json::array({
        {{"id", "off"}, {"enabled", false}},
        {{"id", "texty"}, {"enabled", "true"}},
        {{"enabled", true}, {"id", 7}},
        {{"id", "keys"}, {"enabled", true}, {"secureKeys", {"A", 5, "B"}}, {"envVars", {{"A", "set"}, {"B", "   "}}}},
        {{"id", "vaulted"}, {"enabled", true}, {"secureKeys", {"TOKEN"}}},
        {{"id", "murmex"}, {"enabled", true}},
        "not an object",
        // The application's connectors this build does not carry, on or off; another script is not one.
        {{"id", "web-search"}, {"name", "Web Search"}, {"enabled", true}, {"args", {"__BUNDLED__/mcp-servers/dist/web-search.mjs"}}},
        {{"id", "google-ads"}, {"enabled", false}, {"args", {"__BUNDLED__/mcp-servers/dist/google-ads.mjs"}}},
        {{"id", "mine"}, {"enabled", true}, {"args", {"/home/ada/tool.mjs"}}},
    }));
    auto unshipped = [](const std::string& name, const std::string& file) {
        return name + " is not available in this build: its connector script " + file +
               " does not ship with it. Switch it off, or add an MCP server of your own that does the same.";
    };
    std::vector<RuntimeHealth> want = {
        {"off", false, "disabled_by_user", ""},
        {"texty", false, "disabled_by_user", ""},
        {"", true, "healthy", ""},
        {"keys", true, "missing_api_key", "Set B in this server's settings"},
        {"vaulted", true, "healthy", ""},
        // The test build pins no Murmex digest: no download will ever come.
        {"murmex", true, "unavailable", *unavailable_reason(built_program_table().rows.at(0))},
        {"", false, "disabled_by_user", ""},
        {"web-search", true, "unavailable", unshipped("Web Search", "web-search.mjs")},
        {"google-ads", false, "unavailable", unshipped("google-ads", "google-ads.mjs")},
        {"mine", true, "healthy", ""},
    };
    EXPECT_EQ(entries, want);
    EXPECT_EQ(serialize_runtime_health({want[3]}).dump(),
              R"([{"id":"keys","user_enabled":true,"runtime_status":"missing_api_key","detail":"Set B in this server's settings"}])");

    EXPECT_EQ(*unavailable_reason(built_program_table().rows.at(0)),
              std::string("Murmex is not available in this build: no SHA-256 digest is pinned for its ") + std::string(THIS_PLATFORM) +
                  " program, so QIR neither downloads nor starts it. A build made with the digest of the published program "
                  "(cmake/ContentServer.cmake) can.");
    {
        // With a digest pinned, the program is only not downloaded yet.
        test::TempDir pinned_dir;
        shell::App pinned{shell::Paths{pinned_dir.path() / "data", pinned_dir.path() / "logs"}};
        OwnServerProgram row = built_program_table().rows.at(0);
        row.assets = {{std::string(THIS_PLATFORM), std::string(64, 'a')}};
        pinned.state().manage(std::make_shared<ServerProgramTable>(ServerProgramTable{"https://127.0.0.1:9", {row}}));
        ASSERT_TRUE(settings::write_string(pinned, "qir_settings", json{{"mcpServers", json::array({{{"id", "murmex"}, {"enabled", true}}})}}.dump()));
        EXPECT_EQ(runtime_health(pinned).at(0), (RuntimeHealth{"murmex", true, "missing_dependency", "Engine binary not downloaded yet"}));
        EXPECT_FALSE(bundled_status(pinned).at(0).contains("unavailable"));
    }
    EXPECT_EQ(bundled_status(app).at(0)["unavailable"], *unavailable_reason(built_program_table().rows.at(0)));

    test::write_file(server_program_path(app, built_program_table().rows.at(0)), "program");
    EXPECT_EQ(health_of(json::array({{{"id", "murmex"}, {"enabled", true}}})).at(0).runtime_status, "healthy")
        << "installed counts without a digest test";
    ASSERT_TRUE(settings::write_string(app, "qir_settings", "not json"));
    EXPECT_TRUE(runtime_health(app).empty());
}

TEST(SiteServerUse, ThePhoneJobRuleFollowsTheWordPressCheck) {
    struct Reset {
        ~Reset() {
            run_scope::set_running_job(std::nullopt);
            run_scope::set_active_site(std::nullopt);
        }
    } reset;
    EXPECT_EQ(check_site_server_use("github"), std::nullopt);
    EXPECT_EQ(check_site_server_use("wordpress-site"), "This WordPress connection isn't assigned to a site yet. Assign it in Connections.");
    EXPECT_EQ(check_site_server_use("wordpress-site@a.com"), "This WordPress connection belongs to a.com. Switch to that site first.");
    run_scope::set_active_site("a.com");
    EXPECT_EQ(check_site_server_use("wordpress-site@a.com"), std::nullopt);
    // A phone job for b.com: its own server passes the connection check, yet the user has
    // another site open, so the site's connection waits for the job.
    run_scope::set_running_job(run_scope::RunningJob{"remote-job-1", "b.com"});
    const std::string phone_job = "QIR is running a phone job for b.com right now. This site's WordPress connection is back when it finishes.";
    EXPECT_EQ(check_site_server_use("wordpress-site@b.com"), phone_job);
    EXPECT_EQ(check_site_server_use("wordpress-site@a.com"), phone_job) << "the connection check itself refuses another site";
    run_scope::set_active_site("b.com");
    EXPECT_EQ(check_site_server_use("wordpress-site@b.com"), std::nullopt);
    run_scope::set_active_site(std::nullopt);
    EXPECT_EQ(check_site_server_use("wordpress-site@b.com"), phone_job);
}

TEST(SupervisionReplies, FieldsInTheirOrderAndAbsentValuesAsNull) {
    EXPECT_EQ(serialize_server_failures({{"s", "S", "timeout", "timed out"}}).dump(),
              R"([{"server_id":"s","name":"S","code":"timeout","detail":"timed out"}])");
    EXPECT_EQ(serialize_server_statuses({{"a", "A", "running", 3, std::nullopt, std::nullopt}, {"b", "B", "error", 0, "boom", "unknown"}}).dump(),
              R"([{"server_id":"a","name":"A","status":"running","tool_count":3,"error":null,"code":null},)"
              R"({"server_id":"b","name":"B","status":"error","tool_count":0,"error":"boom","code":"unknown"}])");
    ToolDefinition tool{"t", "does t", std::make_shared<const json>(json{{"type", "object"}})};
    EXPECT_EQ(serialize_tool_list({tool}).dump(), R"([{"name":"t","description":"does t","input_schema":{"type":"object"}}])");
}

}  // namespace
}  // namespace qir::mcp
