// The team registry against the stand-in platform: both list forms and unreadable entries,
// the role rule, pulls through a private temporary file (a tampered archive refused with the
// installed pack unchanged), local edits kept as a version before a pull replaces them, the
// published archive checked by python3-cryptography, and the loop's timing.
#include "packs/team_registry.hpp"

#include "account/auth.hpp"
#include "packs/pack_sync_commands.hpp"
#include "packs/pack_world.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_stats.hpp"
#include "shell/private_temp.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/fake_platform.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>

namespace qir::team_registry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

class TeamRegistry : public test::LoopTiming {};

TEST_F(TeamRegistry, TheSyncRunsAfterNinetySecondsThenEveryHalfHour) {
    keep(spawn_sync_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({90s, 1890s, 3690s});
}

TEST(TeamRoles, WhoReceivesAnEntry) {
    struct Case {
        const char* required;
        std::vector<std::string> roles;
        bool passes;
    };
    const Case cases[] = {
        {"", {}, true},          {"all", {}, true},          {"ALL", {"Editor"}, true},      {" editor ", {"Editor"}, true},
        {"viewer", {"Editor"}, false}, {"viewer", {}, false}, {"viewer", {"Owner"}, true},    {"viewer", {"ADMIN"}, true},
        {"editor", {" editor"}, false},  {"  ", {}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(role_passes(c.required, c.roles), c.passes) << c.required;
}

class TeamPacks : public test::PackWorld {
protected:
    void SetUp() override {
        PackWorld::SetUp();
        fs::create_directories(dir.path() / "run");
        fs::permissions(dir.path() / "run", fs::perms::owner_all);
        ASSERT_TRUE(settings::write_string(*app, "api_base_url", platform.base_url()));
        auto [access, refresh] = platform.issue_tokens();
        ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
        set_user({{"id", "42"}, {"email", "owner@example.com"}});
    }

    void set_user(const json& user) {
        auto store = app->stores().open(settings::SETTINGS_FILE);
        ASSERT_TRUE(store);
        (*store)->set("auth_user", user);
    }
    static skills::SkillPackContent pack(const std::string& id, const std::string& index) {
        skills::SkillPackContent content;
        content.manifest.id = id;
        content.manifest.name = "Team " + id;
        content.manifest.version = "1.0.0";
        content.index = index;
        return content;
    }
    // The pack as the registry serves it, signed by RFC 8032's first key.
    static json signed_archive(const skills::SkillPackContent& content) {
        auto value = skills::pack_content_to_json(content);
        EXPECT_TRUE(value);
        auto key = signing::SigningKey::from_seed(test::seed_bytes(test::RFC_SEED_1));
        EXPECT_TRUE(key);
        auto signed_pack = skills::sign_pack_content(*value, *key, "Team lead", "2026-03-01T12:00:00+00:00");
        EXPECT_TRUE(signed_pack);
        return json::parse(test::signed_file_text(*signed_pack));
    }
    void serve(const std::string& registry_id, const json& archive) {
        platform.reply("GET", "/api/team/qirpacks/" + registry_id + "/", test::PlatformReply::json(200, archive));
    }
    void registry(const json& list) { platform.reply("GET", "/api/team/qirpacks/", test::PlatformReply::json(200, list)); }
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        auto folder = shell::private_temp_dir(data);
        EXPECT_TRUE(folder) << folder.error();
        if (!folder) return names;
        for (const auto& entry : fs::directory_iterator(*folder))
            if (entry.path().filename().string().starts_with("qir-team")) names.push_back(entry.path().filename().string());
        return names;
    }

    // A private runtime folder of this test's own, so the temporary files it checks are its own.
    test::EnvOverride runtime{"XDG_RUNTIME_DIR", (dir.path() / "run").string()};
    test::FakePlatform platform;
};

TEST_F(TeamPacks, BothListFormsGiveTheSameEntriesAndUnreadableOnesAreLeftOut) {
    const json entries = json::array({{{"id", "r1"}, {"name", "One"}, {"signer", "Lead"}, {"signed_at", "2026"}, {"required_role", "editor"}},
                                      {{"id", 7}, {"name", "Numbered"}},
                                      {{"id", "r3"}},
                                      {{"id", "r4"}, {"name", "Plain"}, {"extra", true}}});
    const json expected = json::array({{{"id", "r1"}, {"name", "One"}, {"signer", "Lead"}, {"signed_at", "2026"}, {"required_role", "editor"}},
                                       {{"id", "r4"}, {"name", "Plain"}, {"signer", ""}, {"signed_at", ""}, {"required_role", ""}}});
    for (const json& reply : {entries, json{{"results", entries}, {"count", 3}}}) {
        registry(reply);
        auto listed = call(pack_sync_commands::list_team_qirpacks, "list_team_qirpacks", json::object());
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(json(*listed), expected);
    }
    registry(json{{"count", 0}});
    EXPECT_EQ(json(*call(pack_sync_commands::list_team_qirpacks, "list_team_qirpacks", json::object())), json::array());
}

TEST_F(TeamPacks, ASyncPullsTheEntriesTheUsersRolesReach) {
    registry(json::array({{{"id", "open"}, {"name", "Open"}},
                          {{"id", "editors"}, {"name", "Editors"}, {"required_role", " editor "}},
                          {{"id", "viewers"}, {"name", "Viewers"}, {"required_role", "viewer"}},
                          {{"id", "everyone"}, {"name", "Everyone"}, {"required_role", "ALL"}}}));
    for (const char* id : {"open", "editors", "viewers", "everyone"}) serve(id, signed_archive(pack(std::string("p-") + id, "x")));

    set_user({{"roles", json::array({"Editor", 3})}, {"role", "viewer"}});
    auto synced = call(pack_sync_commands::sync_team_qirpacks, "sync_team_qirpacks", json::object());
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_EQ(json(*synced), json::array({"p-open", "p-editors", "p-everyone"}));

    // An empty roles array wins over "role": no roles.
    set_user({{"roles", json::array()}, {"role", "editor"}});
    EXPECT_EQ(json(*call(pack_sync_commands::sync_team_qirpacks, "sync_team_qirpacks", json::object())), json::array({"p-open", "p-everyone"}));
    set_user({{"roles", json::array({"Owner"})}});
    EXPECT_EQ(json(*call(pack_sync_commands::sync_team_qirpacks, "sync_team_qirpacks", json::object())).size(), 4u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TeamPacks, ATamperedPullIsRefusedAndLeavesTheInstalledPackAndNoFile) {
    ASSERT_TRUE(skills::write_pack_folder(*app, pack("shared", "Mine"), "shared", true));
    auto before = store_tree();
    json archive = signed_archive(pack("shared", "Theirs"));
    archive["content"]["index"] = "Theirs, edited after signing";
    serve("t1", archive);

    auto pulled = call(pack_sync_commands::pull_team_qirpack, "pull_team_qirpack", json{{"registryId", "t1"}});
    ASSERT_FALSE(pulled);
    EXPECT_THAT(pulled.error(), ::testing::StartsWith("Refused tampered QIRPack: "));
    EXPECT_EQ(store_tree(), before);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(rows("SELECT pack_id FROM pack_versions").empty());

    // An id that would leave its path segment never reaches another endpoint.
    auto climbing = call(pack_sync_commands::pull_team_qirpack, "pull_team_qirpack", json{{"registryId", "../../users/me"}});
    ASSERT_FALSE(climbing);
    auto asked = platform.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back().target, "/api/team/qirpacks/..%2F..%2Fusers%2Fme/");
}

TEST_F(TeamPacks, ALocalEditIsKeptAsAVersionBeforeAPullReplacesIt) {
    // The archive lists its procedures and context files out of name order; the installed
    // folder lists them by name. The same pack all the same.
    skills::SkillPackContent shared = pack("shared", "Team text");
    for (const char* name : {"Zeta", "Alpha", "Mid"})
        shared.procedures.push_back({std::string("p-") + name, name, "", name, {}, "2026-03-01T12:00:00+00:00", "2026-03-01T12:00:00+00:00"});
    shared.context_files = {{"z.md", "last"}, {"a.md", "first"}, {"m.md", "middle"}};
    shared.manifest.procedure_count = 3;
    shared.manifest.context_file_count = 3;
    serve("s1", signed_archive(shared));
    for (int pull = 0; pull < 3; ++pull)
        ASSERT_TRUE(call(pack_sync_commands::pull_team_qirpack, "pull_team_qirpack", json{{"registryId", "s1"}}));
    EXPECT_TRUE(rows("SELECT version_num FROM pack_versions").empty()) << "an unchanged pull keeps no version";

    ASSERT_TRUE(skills::update_index_text(*app, "shared", "My own notes"));
    auto pulled = call(pack_sync_commands::pull_team_qirpack, "pull_team_qirpack", json{{"registryId", "s1"}});
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(*pulled, "shared");
    EXPECT_EQ(test::read_file(packs() / "shared" / "index.md"), "Team text");
    EXPECT_EQ(rows("SELECT CAST(version_num AS TEXT) FROM pack_versions WHERE pack_id = 'shared'"), (std::vector<std::string>{"1"}));

    auto restored = skills::rollback_pack(*app, "shared", 1);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(test::read_file(packs() / "shared" / "index.md"), "My own notes");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TeamPacks, APublishedPackIsSignedForTheTeamAndChecksInPython) {
    ASSERT_TRUE(skills::write_pack_folder(*app, pack("mine", "Shared steps"), "mine", true));
    platform.reply("POST", "/api/team/qirpacks/", test::PlatformReply::json(201, {{"id", "reg-9"}}));
    set_user({{"id", "42"}, {"name", "Ada Lovelace"}});

    auto published = call(pack_sync_commands::publish_qirpack_to_team, "publish_qirpack_to_team", json{{"packId", "mine"}, {"requiredRole", "editor"}});
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(*published, "reg-9");
    auto posted = platform.requests_to("POST", "/api/team/qirpacks/");
    ASSERT_EQ(posted.size(), 1u);
    json body = posted[0].json();
    EXPECT_EQ(body["name"], "Team mine");
    EXPECT_EQ(body["required_role"], "editor");
    EXPECT_EQ(body["signed_pack"]["signer"], "Ada Lovelace");
    EXPECT_EQ(body["signed_pack"]["public_key"], test::RFC_PUBLIC_2);

    fs::path file = dir.path() / "published.qirpack";
    test::write_file(file, body["signed_pack"].dump(2));
    auto verdict = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/packs/pack_oracle.py").string(), "verify", file.string()});
    ASSERT_EQ(verdict.status, 0) << verdict.errors;
    EXPECT_EQ(verdict.output, "valid\n");

    // Without a role and without a text id in the reply.
    platform.reply("POST", "/api/team/qirpacks/", test::PlatformReply::json(201, {{"id", 10}}));
    set_user({{"id", "42"}});
    auto plain = call(pack_sync_commands::publish_qirpack_to_team, "publish_qirpack_to_team", json{{"packId", "mine"}, {"requiredRole", nullptr}});
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "");
    json second = platform.requests_to("POST", "/api/team/qirpacks/").back().json();
    EXPECT_EQ(second["required_role"], "");
    EXPECT_EQ(second["signed_pack"]["signer"], skills::DEFAULT_SIGNER);
}

TEST_F(TeamPacks, TheBackgroundLoopPullsAtNinetySecondsAndThenEveryHalfHour) {
    registry(json::array({{{"id", "open"}, {"name", "Open"}}}));
    serve("open", signed_archive(pack("p-open", "x")));
    rt::Timer loop = spawn_sync_loop(*app);
    auto advance = [&](rt::Duration by) {
        clock->advance(by);
        rt::settle();
    };
    advance(89s);
    EXPECT_EQ(platform.count("GET", "/api/team/qirpacks/"), 0u);
    advance(1s);
    EXPECT_EQ(platform.count("GET", "/api/team/qirpacks/"), 1u);
    EXPECT_TRUE(fs::exists(packs() / "p-open" / "manifest.json"));
    advance(1799s);
    EXPECT_EQ(platform.count("GET", "/api/team/qirpacks/"), 1u);
    advance(1s);
    EXPECT_EQ(platform.count("GET", "/api/team/qirpacks/"), 2u);
    loop.stop();
}

}  // namespace
}  // namespace qir::team_registry
