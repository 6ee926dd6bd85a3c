// MCP server secrets in the vault: the entry names and their variable rule, the commands'
// checks and deletions, and the one copy allowed between servers, case by case.
#include "mcp/mcp_credentials.hpp"

#include "mcp/mcp_config.hpp"
#include "shell/app.hpp"
#include "storage/keystore.hpp"
#include "storage/memory_vault.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::mcp {
namespace {

using nlohmann::json;

class McpCredentials : public ::testing::Test {
protected:
    void SetUp() override { vault = test::install_memory_vault(); }
    void TearDown() override { test::install_memory_vault(); }
    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(McpCredentials, StoredCheckedAndDeletedUnderTheirEntries) {
    ASSERT_TRUE(store_credential("github", "GITHUB_TOKEN", "ghp_1"));
    ASSERT_TRUE(store_credential("github", "OTHER", "x"));
    EXPECT_EQ(keystore::get_secret("mcp.github.GITHUB_TOKEN"), "ghp_1");
    EXPECT_EQ(check_credentials("github", {"MISSING", "OTHER", "GITHUB_TOKEN"}), (std::vector<std::string>{"OTHER", "GITHUB_TOKEN"}));
    EXPECT_TRUE(check_credentials("github", {}).empty());
    delete_server_credentials("github", {"GITHUB_TOKEN", "MISSING", "OTHER"});
    EXPECT_TRUE(check_credentials("github", {"GITHUB_TOKEN", "OTHER"}).empty());
    EXPECT_FALSE(has_server_secret("github", "GITHUB_TOKEN"));
}

// Ids hold dots, so a dotted variable of server "a" would name server "a.b"'s entry.
TEST_F(McpCredentials, VariableNamesFollowTheShellRuleSoNoServerReachesAnothersEntry) {
    for (std::string_view good : {"A", "_x", "MCP_AUTH_TOKEN", "a1_B2"}) EXPECT_TRUE(is_valid_variable_name(good)) << good;
    for (std::string_view bad : {"", "1A", "b.c", "a-b", "A B", "é"}) EXPECT_FALSE(is_valid_variable_name(bad)) << bad;

    ASSERT_TRUE(store_credential("a.b", "c", "secret of a.b"));
    auto refused = store_credential("a", "b.c", "overwrite");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "\"b.c\" can't be a credential name: use letters, digits and \"_\" only, not starting with a digit.");
    EXPECT_EQ(keystore::get_secret("mcp.a.b.c"), "secret of a.b");
    EXPECT_EQ(read_server_secret("a", "b.c"), std::nullopt);
    EXPECT_FALSE(has_server_secret("a", "b.c"));
    delete_server_secret("a", "b.c");
    EXPECT_EQ(keystore::get_secret("mcp.a.b.c"), "secret of a.b") << "a refused name deletes nothing";

    // Nor does a settings entry's secure key carry it into server a's environment.
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    json document = {{"mcpServers", {{{"id", "a"}, {"enabled", true}, {"command", "node"}, {"secureKeys", {"b.c", "c"}}}}}};
    ASSERT_TRUE(store_credential("a", "c", "own"));
    auto configs = stored_server_configs(app, document, std::nullopt, {}, [](std::string_view) { return std::nullopt; });
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].env, (std::map<std::string, std::string>{{"c", "own"}}));
}

// The copy's checks in their order, over one account: its own site own.com, a site conn.com
// connected under client c1 (the selected one) and other.com under client c2.
TEST_F(McpCredentials, TheWordPressTokenCopyCases) {
    clients::ClientRecord own;
    own.id = "c0";
    own.domain = "own.com";
    CopyContext base;
    base.clients = {own};
    base.connected = {{"conn.com", "Conn", "c1", 1}, {"other.com", "Other", "c2", 1}};
    base.client_id = "c1";
    const json unassigned = {{"id", "wordpress-site"}, {"url", " https://wp.example/mcp "}};

    struct Case {
        std::string name;
        json servers;
        std::string from, to, key;
        std::optional<std::string> client = "c1";
        bool source_token = true;
        std::optional<std::string> target_token = std::nullopt;
        std::optional<std::string> refusal = std::nullopt;  // none: copied
    };
    const Case cases[] = {
        {"no settings entry for the target", nullptr, "wordpress-site", "wordpress-site@own.com", "MCP_AUTH_TOKEN"},
        {"target entry without an address", json::array({unassigned, {{"id", "wordpress-site@conn.com"}}}), "wordpress-site",
         "wordpress-site@conn.com", "MCP_AUTH_TOKEN"},
        {"target entry with an empty address", json::array({{{"id", "wordpress-site@conn.com"}, {"url", "  "}}}), "wordpress-site",
         "wordpress-site@conn.com", "MCP_AUTH_TOKEN"},
        {"the same address once trimmed", json::array({unassigned, {{"id", "wordpress-site@conn.com"}, {"url", "https://wp.example/mcp"}}}),
         "wordpress-site", "wordpress-site@conn.com", "MCP_AUTH_TOKEN"},
        {"another address", json::array({unassigned, {{"id", "wordpress-site@conn.com"}, {"url", "https://elsewhere/mcp"}}}), "wordpress-site",
         "wordpress-site@conn.com", "MCP_AUTH_TOKEN", "c1", true, std::nullopt,
         "That site already has a WordPress connection to a different address."},
        {"an address but no unassigned entry", json::array({{{"id", "wordpress-site@conn.com"}, {"url", "https://wp.example/mcp"}}}),
         "wordpress-site", "wordpress-site@conn.com", "MCP_AUTH_TOKEN", "c1", true, std::nullopt,
         "That site already has a WordPress connection to a different address."},
        {"not a site server", nullptr, "wordpress-site", "github", "MCP_AUTH_TOKEN", "c1", true, std::nullopt, "That site isn't one of your sites."},
        {"a domain in capitals", nullptr, "wordpress-site", "wordpress-site@Own.com", "MCP_AUTH_TOKEN", "c1", true, std::nullopt,
         "That site isn't one of your sites."},
        {"a www domain", nullptr, "wordpress-site", "wordpress-site@www.own.com", "MCP_AUTH_TOKEN", "c1", true, std::nullopt,
         "That site isn't one of your sites."},
        {"another client's site", nullptr, "wordpress-site", "wordpress-site@other.com", "MCP_AUTH_TOKEN", "c1", true, std::nullopt,
         "That site isn't one of your sites."},
        {"another client's site with no client selected", nullptr, "wordpress-site", "wordpress-site@other.com", "MCP_AUTH_TOKEN", std::nullopt},
        {"an unknown site", nullptr, "wordpress-site", "wordpress-site@nobody.com", "MCP_AUTH_TOKEN", "c1", true, std::nullopt,
         "That site isn't one of your sites."},
        {"another key", nullptr, "wordpress-site", "wordpress-site@own.com", "GITHUB_TOKEN", "c1", true, std::nullopt,
         "This credential can't be copied."},
        {"another source", nullptr, "github", "wordpress-site@own.com", "MCP_AUTH_TOKEN", "c1", true, std::nullopt,
         "This credential can't be copied."},
        {"a token already there", nullptr, "wordpress-site", "wordpress-site@own.com", "MCP_AUTH_TOKEN", "c1", true, "earlier",
         "That site already has a stored WordPress token."},
        {"nothing to copy", nullptr, "wordpress-site", "wordpress-site@own.com", "MCP_AUTH_TOKEN", "c1", false, std::nullopt,
         "No saved token to copy."},
    };
    for (const Case& c : cases) {
        test::install_memory_vault();
        if (c.source_token) { ASSERT_TRUE(store_credential("wordpress-site", "MCP_AUTH_TOKEN", "wp-token")); }
        if (c.target_token) { ASSERT_TRUE(store_credential(c.to, "MCP_AUTH_TOKEN", *c.target_token)); }
        CopyContext context = base;
        context.servers = c.servers;
        context.client_id = c.client;
        auto copied = copy_credential(context, c.from, c.to, c.key);
        if (c.refusal) {
            ASSERT_FALSE(copied) << c.name;
            EXPECT_EQ(copied.error(), *c.refusal) << c.name;
            if (!c.target_token) { EXPECT_FALSE(has_server_secret(c.to, "MCP_AUTH_TOKEN")) << c.name; }
            continue;
        }
        ASSERT_TRUE(copied) << c.name << ": " << copied.error();
        EXPECT_EQ(read_server_secret(c.to, "MCP_AUTH_TOKEN"), "wp-token") << c.name;
        EXPECT_EQ(read_server_secret("wordpress-site", "MCP_AUTH_TOKEN"), "wp-token") << c.name << ": the source stays";
        // A second copy to the same site is refused until its entry is deleted.
        EXPECT_EQ(copy_credential(context, c.from, c.to, c.key).error(), "That site already has a stored WordPress token.") << c.name;
        delete_server_secret(c.to, "MCP_AUTH_TOKEN");
        EXPECT_TRUE(copy_credential(context, c.from, c.to, c.key)) << c.name;
    }
}

TEST_F(McpCredentials, AVaultThatCannotBeReadIsTheCopysAnswer) {
    ASSERT_TRUE(store_credential("wordpress-site", "MCP_AUTH_TOKEN", "wp-token"));
    {
        std::lock_guard guard(vault->lock);
        vault->read_error = "Keyring locked";
    }
    keystore::install_backend(std::make_unique<test::MemoryVault>(vault));  // forget the cached read
    clients::ClientRecord own;
    own.domain = "own.com";
    CopyContext context;
    context.clients = {own};
    auto copied = copy_credential(context, "wordpress-site", "wordpress-site@own.com", "MCP_AUTH_TOKEN");
    ASSERT_FALSE(copied);
    EXPECT_NE(copied.error().find("Keyring locked"), std::string::npos) << copied.error();
}

TEST(McpCredentialHelpers, SettingsAddressesAndSiteDomains) {
    json servers = json::array({{{"id", "a"}, {"url", "  https://x  "}}, {{"id", "b"}}, {{"id", "c"}, {"url", 5}}, {{"id", "a"}, {"url", "later"}}});
    EXPECT_EQ(server_url_in_settings(servers, "a"), "https://x");
    EXPECT_EQ(server_url_in_settings(servers, "b"), "");
    EXPECT_EQ(server_url_in_settings(servers, "c"), "");
    EXPECT_EQ(server_url_in_settings(servers, "d"), std::nullopt);
    EXPECT_EQ(server_url_in_settings(json(nullptr), "a"), std::nullopt);
    EXPECT_TRUE(same_site_domain("WWW.Example.com", "example.com:443"));
    EXPECT_FALSE(same_site_domain("example.com", "example.org"));
    EXPECT_FALSE(same_site_domain("not a domain", "not a domain"));
    EXPECT_EQ(require_saved_token(std::nullopt).error(), "No saved token to copy.");
    EXPECT_EQ(require_saved_token("t").value(), "t");
}

}  // namespace
}  // namespace qir::mcp
