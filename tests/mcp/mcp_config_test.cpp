// The effective server list, its fingerprints and secrets, the WordPress rules, packaged
// script resolution, the application's own programs, ensuring a server runs, and the catalogue.
#include "mcp/mcp_catalog.hpp"

#include "account/site_scope.hpp"
#include "core/util.hpp"
#include "mcp/mcp_bundled.hpp"
#include "mcp/mcp_config.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "turns/run_scope.hpp"
#include "work/jobs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace qir::mcp {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class McpConfig : public ::testing::Test {
protected:
    void TearDown() override {
        run_scope::set_active_site(std::nullopt);
        run_scope::set_running_job(std::nullopt);
    }
    std::vector<McpServerConfig> stored(const json& servers, std::optional<std::string> site = std::nullopt) {
        return stored_server_configs(app, json{{"mcpServers", servers}}, site, {"murmex"}, [](std::string_view) { return std::nullopt; });
    }
    std::vector<std::string> ids(const std::vector<McpServerConfig>& configs) {
        std::vector<std::string> out;
        for (const auto& config : configs) out.push_back(config.id);
        return out;
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(McpConfig, FingerprintIsTheHashOfTheSortedCompactLaunchDescription) {
    std::string expected_text = R"({"args":["a","\u0001é"],"command":"node","env":{"A":"1","B":"\n"},"transport":"stdio","url":""})";
    EXPECT_EQ(config_fingerprint("stdio", "node", {"a", "\x01\xc3\xa9"}, "", {{"B", "\n"}, {"A", "1"}}), util::sha256_hex(expected_text));
}

TEST_F(McpConfig, StoredEntriesQualifyByTheirOwnFields) {
    const json servers = json::parse(R"([
        {"id":"a","enabled":true,"command":"uvx","args":["x",5,"y"]},
        {"id":"b","enabled":"true","command":"uvx"},
        {"id":"c","command":"uvx"},
        {"id":"d","enabled":true,"transport":"HTTP","url":"http://x"},
        {"id":"e","enabled":true,"url":"http://x"},
        {"id":"f","enabled":true,"transport":"sse","command":"uvx"},
        {"id":"g","enabled":true,"transport":"http","url":"https://x"},
        {"id":"murmex","enabled":true,"command":"uvx"},
        {"id":"","enabled":true,"command":"uvx"},
        {"id":"a","enabled":true,"command":"other"}])");
    auto configs = stored(servers);
    EXPECT_EQ(ids(configs), (std::vector<std::string>{"a", "g", "a"}));
    EXPECT_EQ(configs[0].args, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(configs[0].transport, "stdio");
}

TEST_F(McpConfig, SecretsComeFromTheVaultAndChangeTheFingerprintButTheNameDoesNot) {
    auto vault = test::install_memory_vault(R"({"mcp.gh.GITHUB_TOKEN":"from-vault"})");
    const json entry = json::parse(R"([{"id":"gh","name":"One","enabled":true,"command":"uvx","envVars":{"GITHUB_TOKEN":"plain","KEEP":"k","N":1},"secureKeys":["GITHUB_TOKEN","MISSING",3]}])");
    auto with_secret = stored(entry);
    ASSERT_EQ(with_secret.size(), 1u);
    EXPECT_EQ(with_secret[0].env, (std::map<std::string, std::string>{{"GITHUB_TOKEN", "from-vault"}, {"KEEP", "k"}}));
    json renamed = entry;
    renamed[0]["name"] = "Two";
    EXPECT_EQ(stored(renamed)[0].fingerprint, with_secret[0].fingerprint);
    test::install_memory_vault(R"({"mcp.gh.GITHUB_TOKEN":"rotated"})");
    EXPECT_NE(stored(entry)[0].fingerprint, with_secret[0].fingerprint) << "a changed secret is a changed launch";
    test::install_memory_vault();
    EXPECT_EQ(stored(entry)[0].env.at("GITHUB_TOKEN"), "plain") << "no stored secret: the plain value stays";
}

TEST_F(McpConfig, WordPressServersFollowTheActiveSite) {
    const json generic = json::parse(R"([{"id":"wordpress-site","enabled":true,"command":"uvx"}])");
    EXPECT_EQ(ids(stored(generic)), (std::vector<std::string>{"wordpress-site"}));
    EXPECT_TRUE(stored(generic, "a.com").empty()) << "not while a site is active";
    json with_disabled_site = generic;
    with_disabled_site.push_back({{"id", "wordpress-site@b.com"}, {"enabled", false}, {"command", "uvx"}});
    EXPECT_TRUE(stored(with_disabled_site).empty()) << "not while any per-site entry exists";
    const json per_site = json::parse(R"([{"id":"wordpress-site@a.com","enabled":true,"command":"uvx"},
                                          {"id":"wordpress-site@B.com","enabled":true,"command":"uvx"},
                                          {"id":"wordpress-site@b.com","enabled":true,"command":"uvx"}])");
    EXPECT_TRUE(stored(per_site).empty());
    EXPECT_EQ(ids(stored(per_site, "b.com")), (std::vector<std::string>{"wordpress-site@b.com"}));

    EXPECT_EQ(check_wordpress_connection("github"), std::nullopt);
    EXPECT_EQ(check_wordpress_connection("wordpress-site"), "This WordPress connection isn't assigned to a site yet. Assign it in Connections.");
    EXPECT_EQ(check_wordpress_connection("wordpress-site@B.com"), "Invalid WordPress connection id.");
    EXPECT_EQ(check_wordpress_connection("wordpress-site@b.com"), "This WordPress connection belongs to b.com. Switch to that site first.");
    run_scope::set_active_site("b.com");
    EXPECT_EQ(check_wordpress_connection("wordpress-site@b.com"), std::nullopt);
    run_scope::set_running_job(run_scope::RunningJob{"job-1", "a.com"});
    EXPECT_EQ(active_site_domain(), "a.com");
    EXPECT_EQ(check_wordpress_connection("wordpress-site@b.com"),
              "QIR is running a phone job for a.com right now. This site's WordPress connection is back when it finishes.");
}

TEST_F(McpConfig, PackagedScriptsAreCopiedOnlyWhenTheirDigestIsPinned) {
    fs::path shipped = dir.path() / "resources";
    test::write_file(shipped / "web-search.mjs", "export default 'web';\n");
    test::write_file(shipped / "unknown.mjs", "x");
    std::string digest = file_sha256_hex(shipped / "web-search.mjs").value();
    PinLookup pins = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "web-search.mjs" || name == "altered.mjs") return name == "web-search.mjs" ? digest : std::string(64, '0');
        return std::nullopt;
    };
    test::write_file(shipped / "altered.mjs", "changed");
    const std::vector<fs::path> locations = {dir.path() / "missing", shipped};
    fs::path installed = dir.path() / "data" / "mcp-servers" / "web-search.mjs";

    EXPECT_EQ(resolve_server_arg(app, "__BUNDLED__/web-search/index.mjs", pins, locations), installed.string());
    EXPECT_EQ(test::read_file(installed), "export default 'web';\n");
    test::write_file(installed, "edited by hand");
    EXPECT_EQ(resolve_server_arg(app, "__BUNDLED__/dist/web-search.mjs", pins, locations), installed.string());
    EXPECT_EQ(test::read_file(installed), "export default 'web';\n") << "a hand-edited copy is replaced";
    EXPECT_EQ(connector_refusal(installed.string()), std::nullopt);

    struct Case {
        std::string arg;
        std::string reason;
    };
    const Case refusals[] = {
        {"__BUNDLED__/unknown.mjs", "unknown.mjs, is not one of this version's built-in tools"},
        {"__BUNDLED__/altered.mjs", "altered.mjs; does not match the copy this version of QIR was built with"},
        {"__BUNDLED__/gone.mjs", "gone.mjs is not in this installation"},
    };
    for (const Case& c : refusals) {
        std::string name = c.arg.substr(c.arg.rfind('/') + 1);
        std::string key = (dir.path() / "data" / "mcp-servers" / name).string();
        EXPECT_EQ(resolve_server_arg(app, c.arg, pins, locations), key);
        EXPECT_EQ(connector_refusal(key), c.reason);
    }
    EXPECT_EQ(resolve_server_arg(app, "__CUSTOM__/r.mjs __BUNDLED__", pins, locations), (dir.path() / "data" / "custom-automations").string() + "/r.mjs __BUNDLED__");
    EXPECT_EQ(resolve_server_arg(app, 5, pins, locations), std::nullopt);
    EXPECT_EQ(resolve_server_arg(app, "plain", pins, locations), "plain");
}

TEST_F(McpConfig, TheShippedCustomRunnerIsPinnedAndAChangedCopyIsRefused) {
    const fs::path shipped = test::source_dir() / "resources" / "mcp-servers";
    const std::string entry_arg = "__BUNDLED__/mcp-servers/custom-runner/index.mjs";
    const fs::path installed = dir.path() / "data" / "mcp-servers" / "custom-runner.mjs";
    ASSERT_EQ(pinned_connector_digest("custom-runner.mjs"), file_sha256_hex(shipped / "custom-runner.mjs"));

    EXPECT_EQ(resolve_server_arg(app, entry_arg, pinned_connector_digest, {shipped}), installed.string());
    EXPECT_EQ(test::read_file(installed), test::read_file(shipped / "custom-runner.mjs")) << "copied alone into the data folder";
    EXPECT_EQ(connector_refusal(installed.string()), std::nullopt);

    const fs::path changed = dir.path() / "changed";
    test::write_file(changed / "custom-runner.mjs", test::read_file(shipped / "custom-runner.mjs") + "\n// changed\n");
    fs::remove(installed);
    EXPECT_EQ(resolve_server_arg(app, entry_arg, pinned_connector_digest, {changed}), installed.string());
    EXPECT_EQ(connector_refusal(installed.string()), "custom-runner.mjs; does not match the copy this version of QIR was built with");
    EXPECT_FALSE(fs::exists(installed));
}

TEST_F(McpConfig, OwnProgramsRunOnlyWhenTheyMatchTheirPin) {
    OwnServerProgram row{"murmex", "Murmex", "qir-murmex", "2-signed", {}};
    auto table = app.state().manage(std::make_shared<ServerProgramTable>(ServerProgramTable{"https://cdn.example.com", {row}}));
    fs::path program = server_program_path(app, row);
    test::write_file(program, "program");
    EXPECT_TRUE(bundled_server_configs(app).empty()) << "no pin for this platform";
    std::string pin = file_sha256_hex(program).value();
    for (char& c : pin) c = static_cast<char>(std::toupper(c));
    table->rows[0].assets = {{"windows-x64", "x"}, {std::string(THIS_PLATFORM), pin}};
    auto configs = bundled_server_configs(app);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].command, program.string());
    EXPECT_EQ(configs[0].env, (std::map<std::string, std::string>{{"QIR_DATA_DIR", (dir.path() / "data").string()}}));
    EXPECT_EQ(configs[0].fingerprint, config_fingerprint("stdio", program.string(), {}, "", configs[0].env));
    test::write_file(program, "tampered");
    EXPECT_TRUE(bundled_server_configs(app).empty());
    EXPECT_TRUE(is_bundled_installed(app, "murmex")) << "installed means the file is there";
}

TEST_F(McpConfig, EnsuringAServerStartsItRecordsItsToolsAndKeepsItLive) {
    if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed";
    auto state = app.state().manage(std::make_shared<McpState>());
    json settings = {{"mcpServers", {{{"id", "everything"}, {"enabled", true}, {"command", "node"}, {"args", {test::everything_server().string(), "stdio"}}},
                                     {{"id", "off"}, {"enabled", false}, {"command", "node"}}}}};
    ASSERT_TRUE(settings::write_string(app, "qir_settings", settings.dump()).has_value());
    EXPECT_EQ(ensure_server_running(app, "off").error(), "MCP server 'off' not found in bundled or user configs");
    EXPECT_EQ(ensure_server_running(app, "murmex").error(), "'murmex' is not available for this platform (no pinned hash)")
        << "the build pins no program for this platform";
    ASSERT_TRUE(ensure_server_running(app, "everything").has_value());
    ASSERT_TRUE(with_servers(*state, [](const LiveServers& servers) { return servers.contains("everything"); }));
    mcp_catalog::Catalog catalog = mcp_catalog::load(app);
    EXPECT_EQ(catalog.version, 1u);
    EXPECT_EQ(mcp_catalog::tool_owner(catalog, "echo"), "everything");
    auto written = fs::last_write_time(mcp_catalog::catalog_path(app));
    EXPECT_TRUE(ensure_server_running(app, "everything").has_value()) << "already live";
    EXPECT_EQ(fs::last_write_time(mcp_catalog::catalog_path(app)), written);
}

// ---- the catalogue ----

TEST_F(McpConfig, CatalogueReadingRules) {
    struct Case {
        const char* text;
        std::optional<std::string> error;  // none: readable
    };
    const Case cases[] = {
        {"{}", std::nullopt},
        {R"({"version":1,"servers":{"a":[{"name":"x"}],"a":[{"name":"y"}]},"other":1})", std::nullopt},
        {R"([1,{"a":[{"name":"x","description":"d","input_schema":{"type":"object"}}]}])", std::nullopt},
        {R"({"servers":{"a":[{"description":"no name"}]}})", "missing field `name`"},
        {R"({"version":1,"version":2})", "duplicate field `version`"},
        {R"({"servers":{"a":[{"name":"x","name":"y"}]}})", "duplicate field `name`"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"version":1.5})", "invalid type: floating point, expected u32"},
        {R"("text")", "invalid type: string, expected struct Catalog"},
        {R"({"servers":{"a":[5]}})", "invalid type: integer, expected struct CatalogTool"},
        {R"({} x)", "parse"},
    };
    for (const Case& c : cases) {
        auto parsed = mcp_catalog::parse(c.text);
        if (!c.error) {
            EXPECT_TRUE(parsed.has_value()) << c.text << ": " << (parsed ? "" : parsed.error());
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_THAT(parsed.error(), HasSubstr(*c.error)) << c.text;
        }
    }
    EXPECT_EQ(mcp_catalog::parse(R"({"servers":{"a":[{"name":"x"}],"a":[{"name":"y"}]}})")->servers["a"].at(0).name, "y");

    test::LogCapture log;
    test::write_file(mcp_catalog::catalog_path(app), R"({"servers":{"a":[{"description":"d"}]}})");
    EXPECT_TRUE(mcp_catalog::load(app).servers.empty());
    EXPECT_THAT(log.text(), HasSubstr("[mcp-catalog] ignoring unreadable catalog at " + mcp_catalog::catalog_path(app).string() + ": missing field `name`"));
}

TEST_F(McpConfig, RecordingRewritesWheneverTheListChangesSchemasIncluded) {
    auto tool = [](std::string name, std::string description, json schema = json::object()) {
        return ToolDefinition{std::move(name), std::move(description), std::make_shared<const json>(std::move(schema))};
    };
    fs::path path = mcp_catalog::catalog_path(app);
    mcp_catalog::record_server_tools(app, "s", {tool("a", "one"), tool("b", "two")});
    std::string first = test::read_file(path);
    EXPECT_EQ(json::parse(first), json::parse(R"({"version":1,"servers":{"s":[{"name":"a","description":"one","input_schema":{}},{"name":"b","description":"two","input_schema":{}}]}})"));
    EXPECT_THAT(first, HasSubstr("{\n  \"version\": 1,\n  \"servers\""));
    fs::remove(path);
    test::write_file(path, first);
    auto unchanged = fs::last_write_time(path);
    mcp_catalog::record_server_tools(app, "s", {tool("a", "one"), tool("b", "two")});
    EXPECT_EQ(fs::last_write_time(path), unchanged) << "the same list is not written again";
    // A stopped server's calls are checked against the stored schema: a schema-only change
    // must reach the file, and so must a description of the same length.
    mcp_catalog::record_server_tools(app, "s", {tool("a", "one", {{"type", "object"}, {"required", {"q"}}}), tool("b", "two")});
    EXPECT_EQ(mcp_catalog::load(app).servers["s"][0].input_schema->at("required"), json::array({"q"}));
    mcp_catalog::record_server_tools(app, "s", {tool("a", "uno", {{"type", "object"}, {"required", {"q"}}}), tool("b", "two")});
    EXPECT_EQ(mcp_catalog::load(app).servers["s"][0].description, "uno");
    mcp_catalog::record_server_tools(app, "s", {tool("b", "two"), tool("a", "uno")});
    EXPECT_EQ(mcp_catalog::load(app).servers["s"][0].name, "b") << "reordered";
}

// Every other server's tools would be lost if the file were rewritten with one server.
TEST_F(McpConfig, AnUnreadableCatalogueIsSetAsideBeforeAChange) {
    auto clock = std::make_shared<rt::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1797000000)));
    rt::set_clock(clock);
    fs::path path = mcp_catalog::catalog_path(app);
    const std::string broken = R"({"servers":{"kept":[{"name":"x"}]},"version":"one"})";
    test::write_file(path, broken);
    test::LogCapture log;
    mcp_catalog::record_server_tools(app, "s", {ToolDefinition{"a", "", std::make_shared<const json>()}});
    fs::path aside = path.parent_path() / "mcp-tool-catalog.unreadable-20261211T144000Z.json";
    ASSERT_TRUE(fs::exists(aside)) << log.text();
    EXPECT_EQ(test::read_file(aside), broken);
    EXPECT_EQ(mcp_catalog::tool_owner(mcp_catalog::load(app), "a"), "s");
    EXPECT_THAT(log.text(), HasSubstr("set aside as mcp-tool-catalog.unreadable-20261211T144000Z.json"));

    test::write_file(path, broken);
    clock->advance(std::chrono::seconds(1));
    mcp_catalog::prune_servers(app, {});
    EXPECT_EQ(test::read_file(path.parent_path() / "mcp-tool-catalog.unreadable-20261211T144001Z.json"), broken);
    rt::set_clock(nullptr);
}

TEST_F(McpConfig, ConcurrentRecordsAndPrunesKeepEveryChange) {
    auto tool = [](std::string name) { return ToolDefinition{std::move(name), "", std::make_shared<const json>(json::object())}; };
    mcp_catalog::record_server_tools(app, "gone", {tool("old")});
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] { mcp_catalog::record_server_tools(app, fmt::format("s{}", i), {tool(fmt::format("t{}", i))}); });
    std::set<std::string> keep;
    for (int i = 0; i < 8; ++i) keep.insert(fmt::format("s{}", i));
    writers.emplace_back([&] { mcp_catalog::prune_servers(app, keep); });
    for (auto& writer : writers) writer.join();
    mcp_catalog::Catalog catalog = mcp_catalog::load(app);
    EXPECT_FALSE(catalog.servers.contains("gone"));
    EXPECT_EQ(catalog.servers.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(mcp_catalog::tool_owner(catalog, fmt::format("t{}", i)), fmt::format("s{}", i));

    auto written = fs::last_write_time(mcp_catalog::catalog_path(app));
    fs::last_write_time(mcp_catalog::catalog_path(app), written - std::chrono::hours(1));
    mcp_catalog::prune_servers(app, keep);
    EXPECT_EQ(fs::last_write_time(mcp_catalog::catalog_path(app)), written - std::chrono::hours(1)) << "nothing dropped, nothing saved";
}

// No maker connector ships, so the answer is empty; a registered connector's live tools are
// its product's actions, in tool order, and one that is not running gives none.
TEST_F(McpConfig, ProductActionsAreTheLiveToolsOfTheProductConnectors) {
    auto state = app.state().manage(std::make_shared<McpState>());
    EXPECT_EQ(mcp_catalog::product_actions(app), nlohmann::ordered_json::array());
    LiveMcpServer server;
    server.id = "seo-connector";
    server.tools = {ToolDefinition{"audit_site", "Audit", std::make_shared<const json>(json{{"type", "object"}, {"required", {"url"}}})},
                    ToolDefinition{"list_reports", "Reports", std::make_shared<const json>(json{{"type", "object"}, {"required", json::array()}})},
                    ToolDefinition{"status", "Status", std::make_shared<const json>()}};
    (void)insert_live_server(*state, "seo-connector", std::move(server));
    app.state().manage(std::make_shared<mcp_catalog::ProductConnectorTable>(
        mcp_catalog::ProductConnectorTable{{{"SEO", "seo-connector"}, {"Ads", "ads-connector"}}}));
    const json expected = json::parse(R"([
        {"product": "SEO", "tool_name": "audit_site", "server_id": "seo-connector",
         "input_schema": {"type": "object", "required": ["url"]}, "requires_input": true},
        {"product": "SEO", "tool_name": "list_reports", "server_id": "seo-connector",
         "input_schema": {"type": "object", "required": []}, "requires_input": false},
        {"product": "SEO", "tool_name": "status", "server_id": "seo-connector", "input_schema": null, "requires_input": false}
    ])");
    const nlohmann::ordered_json rows = mcp_catalog::product_actions(app);
    EXPECT_EQ(json::parse(rows.dump()), expected);
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : rows[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "tool_name", "server_id", "input_schema", "requires_input"}));
}

TEST_F(McpConfig, SearchScoresNamesWordsDescriptionsAndServers) {
    auto tool = [](std::string name, std::string description) { return ToolDefinition{std::move(name), std::move(description), std::make_shared<const json>()}; };
    EXPECT_THAT(mcp_catalog::find_tools(app, "anything", 8, nullptr), HasSubstr("QIR's tool catalog is still empty"));
    mcp_catalog::record_server_tools(app, "google-mail", {tool("gmail_send_message", "Send a message"), tool("gmailsender", "other")});
    mcp_catalog::record_server_tools(app, "zeta", {tool("Gmail_Send_Message", ""), tool("calendar", "events")});
    EXPECT_EQ(mcp_catalog::query_words("How to SEND the Gmail, é-mail x"), (std::vector<std::string>{"to", "send", "gmail", "é", "mail"}))
        << "words of two bytes or more that are not stop words";

    json reply = json::parse(mcp_catalog::find_tools(app, "gmail send", 8, nullptr));
    ASSERT_EQ(reply["matches"].size(), 3u);
    EXPECT_EQ(reply["matches"][0]["tool"], "gmail_send_message") << "12 + 12 + 2 (send in the description) + 4 (gmail in the server id)";
    EXPECT_EQ(reply["matches"][0]["integration"], "google-mail");
    EXPECT_EQ(reply["matches"][1]["tool"], "Gmail_Send_Message");
    EXPECT_EQ(reply["matches"][2]["tool"], "gmailsender");
    EXPECT_THAT(reply["next_step"].get<std::string>(), ::testing::StartsWith("Invoke one with qir_run_tool {\"tool\": \"<tool>\""));

    json exact = json::parse(mcp_catalog::find_tools(app, "GMAIL_SEND_MESSAGE", 2, nullptr));
    ASSERT_EQ(exact["matches"].size(), 2u);
    EXPECT_EQ(exact["matches"][0]["tool"], "gmail_send_message") << "100 + 36 + 4 from its description";
    EXPECT_EQ(exact["matches"][1]["tool"], "Gmail_Send_Message") << "100 + 36: the name equals the query in any letter case";

    json hidden = json::parse(mcp_catalog::find_tools(app, "gmail send", 8, [](std::string_view id) { return id == "google-mail"; }));
    EXPECT_EQ(hidden["matches"].size(), 1u);
    EXPECT_EQ(mcp_catalog::find_tools(app, "weather", 8, nullptr),
              "No tool matched \"weather\". The catalog holds 4 tools across: google-mail, zeta. Try different words, or a broader query.");
    json stop_words = json::parse(mcp_catalog::find_tools(app, "the a", 25, nullptr));
    EXPECT_EQ(stop_words["matches"].size(), 4u) << "no search words: nothing dropped";
}

}  // namespace
}  // namespace qir::mcp
