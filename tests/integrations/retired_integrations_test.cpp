#include "integrations/retired_integrations.hpp"

#include "packs/skills.hpp"
#include "packs/skills_format.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "support/db_keys.hpp"
#include "support/mcp_peers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::retired_integrations {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RetiredIntegrations : public test::DbFixture {
protected:
    void SetUp() override {
        test::DbFixture::SetUp();
        packs = data / "skill-packs";
        shipped = dir.path() / "shipped";
    }
    void TearDown() override {
        db_state.reset();
        app.reset();
        test::DbFixture::TearDown();
    }
    // The application starts on whatever the test put into the data folder beforehand.
    void start(bool with_database = true) {
        app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        if (!with_database) return;
        auto conn = db::open_encrypted(db_path, test::raw_db_key('3'));
        ASSERT_TRUE(conn) << conn.error().message;
        db_state = db::manage(*app, std::move(*conn));
    }
    void write_settings(const json& settings) { test::write_file(data / "settings.json", settings.dump()); }
    json settings_on_disk() { return json::parse(test::read_file(data / "settings.json")); }
    json vault_items() { return json::parse(vault->item_text().value_or("{}")); }
    void sql(const std::string& text) {
        auto conn = db_state->lock();
        test::run_sql(conn, text);
    }
    std::optional<std::string> query(const std::string& text) {
        auto conn = db_state->lock();
        return test::query_text(conn, text);
    }
    void install_pack(const std::string& id, const json& manifest) {
        fs::create_directories(packs / id);
        test::write_file(packs / id / "manifest.json", manifest.dump());
    }
    void ship_categoriser(const std::string& version, const std::string& updated_at) {
        skills::SkillPackContent content;
        content.manifest.id = "transaction-categoriser";
        content.manifest.name = "Transaction categoriser";
        content.manifest.version = version;
        content.manifest.updated_at = updated_at;
        auto text = skills::serialize_pack_content(content);
        ASSERT_TRUE(text) << text.error();
        fs::create_directories(shipped);
        test::write_file(shipped / "transaction-categoriser.qirpack", *text);
    }
    void cleanup() { run_cleanup_from(*app, {dir.path() / "absent", shipped}); }

    fs::path packs;
    fs::path shipped;
    std::unique_ptr<shell::App> app;
    std::shared_ptr<db::DbState> db_state;
};

TEST_F(RetiredIntegrations, ACleanComputerIsLeftUntouched) {
    write_settings({{"qir_settings", json{{"mcpServers", json::array({{{"id", "github"}, {"url", "https://api.github.com"}}})}}.dump()},
                    {"pinned_skill_packs", R"(["a","b"])"}});
    vault = test::install_memory_vault(json{{"mcp.github.TOKEN", "t"}}.dump());
    start();
    const auto before = test::read_file(data / "settings.json");
    cleanup();
    EXPECT_EQ(test::read_file(data / "settings.json"), before);
    EXPECT_EQ(vault_items(), (json{{"mcp.github.TOKEN", "t"}}));
    EXPECT_EQ(vault->write_count(), 0);
}

TEST_F(RetiredIntegrations, RemovesEverythingTheRetiredServiceLeftBehind) {
    const json servers = json::array({
        {{"id", "legacy"}, {"transport", "stdio"}},                                // by id
        {{"id", "by-url"}, {"url", "https://API.LEGACY.INVALID./mcp"}},            // subdomain, capitals, trailing dot
        {{"url", "https://legacy.invalid"}},                                       // no id
        {{"id", "lookalike"}, {"url", "https://notlegacy.invalid/x"}},             // only ends with the text
        {{"id", "in-path"}, {"url", "https://example.com/legacy.invalid"}},
        {{"id", "github"}, {"url", "https://api.github.com"}},
        "not an object",
    });
    write_settings({{"qir_settings", json{{"theme", "dark"}, {"mcpServers", servers}}.dump()},
                    {"legacy_api_base_url", "https://legacy.invalid/api"},
                    {"pinned_skill_packs", R"(["legacy-sponsor","a"])"},
                    {"loaded_skill_packs", R"(["b"])"},
                    {"theme", "dark"}});
    vault = test::install_memory_vault(json{{"legacy.access_token", "x"},
                                            {"legacy.pending_email", "e"},
                                            {"mcp.legacy.API_KEY", "k"},
                                            {"mcp.by-url.TOKEN", "t"},
                                            {"mcp.by-url-two.TOKEN", "kept: a longer id"},
                                            {"mcp.github.TOKEN", "kept"}}
                                           .dump());
    install_pack("legacy-sponsor", {{"id", "legacy-sponsor"}, {"version", "1.0.0"}});
    start();
    sql("INSERT INTO pack_index (pack_id, name, description) VALUES ('legacy-sponsor', 'Sponsor', 'words'), ('other', 'Other', 'x')");
    sql("INSERT INTO pack_index_fts (rowid, pack_id, name, description, tags, triggers, category) "
        "SELECT rowid, pack_id, name, description, tags, triggers, category FROM pack_index");

    cleanup();

    EXPECT_EQ(vault_items(), (json{{"mcp.by-url-two.TOKEN", "kept: a longer id"}, {"mcp.github.TOKEN", "kept"}}));

    const json disk = settings_on_disk();
    EXPECT_FALSE(disk.contains("legacy_api_base_url"));
    EXPECT_EQ(disk["theme"], "dark");
    const json document = json::parse(disk["qir_settings"].get<std::string>());
    EXPECT_EQ(document["theme"], "dark");
    std::vector<json> ids;
    for (const auto& entry : document["mcpServers"]) ids.push_back(entry.is_object() ? entry["id"] : entry);
    EXPECT_EQ(ids, (std::vector<json>{"lookalike", "in-path", "github", "not an object"}));
    EXPECT_EQ(disk["pinned_skill_packs"], R"(["a"])");
    EXPECT_EQ(disk["loaded_skill_packs"], R"(["b"])") << "a list without the pack is not rewritten";

    EXPECT_FALSE(fs::exists(packs / "legacy-sponsor"));
    EXPECT_EQ(query("SELECT group_concat(pack_id) FROM pack_index"), "other");
    EXPECT_EQ(query("SELECT count(*) FROM pack_index_fts WHERE pack_index_fts MATCH 'words'"), "0");

    // A second run finds nothing more to do.
    const auto settings_text = test::read_file(data / "settings.json");
    const int writes = vault->write_count();
    cleanup();
    EXPECT_EQ(test::read_file(data / "settings.json"), settings_text);
    EXPECT_EQ(vault->write_count(), writes);
}

TEST_F(RetiredIntegrations, AVaultThatRefusesWritesKeepsEveryCredentialAndNothingIsCalledRemoved) {
    const json servers = json::array({{{"id", "legacy"}, {"transport", "stdio"}}, {{"id", "by-url"}, {"url", "https://legacy.invalid"}}});
    write_settings({{"qir_settings", json{{"mcpServers", servers}}.dump()}});
    const json items{{"legacy.access_token", "x"}, {"legacy.refresh_token", "y"}, {"mcp.legacy.API_KEY", "k"},
                     {"mcp.legacy.SECOND", "s"},   {"mcp.by-url.TOKEN", "t"}};
    vault = test::install_memory_vault(items.dump());
    vault->write_error = "the keyring is locked";
    start();
    test::LogCapture log;
    cleanup();
    EXPECT_EQ(vault_items(), items);
    EXPECT_EQ(vault->write_count(), 4) << "one rewrite per entry or server, each refused";
    const std::string lines = log.text();
    EXPECT_EQ(lines.find("[retired] removed vault"), std::string::npos) << lines;
    EXPECT_NE(lines.find("[keystore] could not remove 'mcp.legacy.*': Failed to write keychain: the keyring is locked"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[keystore] could not remove 'legacy.access_token': "), std::string::npos) << lines;
}

TEST_F(RetiredIntegrations, ASponsorPackLinkIsRemovedNotFollowed) {
    const fs::path target = dir.path() / "outside";
    fs::create_directories(target);
    test::write_file(target / "keep.txt", "x");
    fs::create_directories(packs);
    fs::create_directory_symlink(target, packs / "legacy-sponsor");
    start(/*with_database=*/false);
    cleanup();
    EXPECT_FALSE(fs::exists(fs::symlink_status(packs / "legacy-sponsor")));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
}

TEST_F(RetiredIntegrations, AStaleCategoriserMakesWayForTheShippedCopy) {
    struct Case {
        const char* name;
        json installed;  // manifest.json of the installed copy
        std::string shipped_version;
        std::string shipped_updated;
        bool removed;
    };
    const Case cases[] = {
        {"older installed copy", {{"version", "1.0.0"}}, "1.1.0", "2026-01-01", true},
        {"installed without a version counts as 0", {{"name", "x"}}, "1.1.0", "", true},
        {"installed manifest not an object", json::array(), "1.2.0", "", true},
        {"1.1 is not lower than 1.1.0", {{"version", "1.1"}}, "1.2.0", "", false},
        {"shipped copy below the threshold", {{"version", "1.0.0"}}, "1.0.9", "", false},
        {"installed copy changed later", {{"version", "1.0.0"}, {"updated_at", "2026-05-01"}}, "1.1.0", "2026-04-01", false},
        {"installed change time empty", {{"version", "1.0.0"}, {"updated_at", ""}}, "1.1.0", "2026-04-01", true},
        {"shipped change time missing", {{"version", "1.0.0"}, {"updated_at", "2026-05-01"}}, "1.1.0", "", true},
    };
    start(/*with_database=*/false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_pack("transaction-categoriser", c.installed);
        ship_categoriser(c.shipped_version, c.shipped_updated);
        cleanup();
        EXPECT_EQ(fs::exists(packs / "transaction-categoriser"), !c.removed);
        fs::remove_all(packs / "transaction-categoriser");
    }

    // Without the shipped file in the first existing folder nothing is removed.
    install_pack("transaction-categoriser", {{"version", "1.0.0"}});
    fs::remove(shipped / "transaction-categoriser.qirpack");
    cleanup();
    EXPECT_TRUE(fs::exists(packs / "transaction-categoriser"));
}

TEST_F(RetiredIntegrations, NothingRunsWhenTheSettingsStoreCannotBeOpened) {
    vault = test::install_memory_vault(json{{"legacy.access_token", "x"}}.dump());
    shell::App no_data_folder(shell::Paths{{}, dir.path() / "logs"});
    run_cleanup_from(no_data_folder, {shipped});
    EXPECT_TRUE(vault_items().contains("legacy.access_token")) << "not even the vault step runs";
}

}  // namespace
}  // namespace qir::retired_integrations
