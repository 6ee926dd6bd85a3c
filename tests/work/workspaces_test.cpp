// Registered workspace paths, the active workspace, the visible ones, the workspace root,
// path resolution, the too-broad-folder test and model-proposed workspaces.
#include "work/workspaces.hpp"

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "storage/settings.hpp"
#include "storage/workspace_list.hpp"
#include "support/temp_dir.hpp"
#include "work/job_workspace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::workspaces {
namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "data");
        for (const char* name : {"a", "b", "c"}) fs::create_directories(dir.path() / name);
    }
    std::string folder(const char* name) { return (dir.path() / name).string(); }
    void store(const std::string& registry) { ASSERT_TRUE(settings::write_string(app, "qir_workspaces", registry)); }
    std::string entries(const std::string& list, const std::string& active = "") {
        return R"({"workspaces": )" + list + (active.empty() ? "" : R"(, "activeWorkspaceId": )" + active) + "}";
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(Registry, TheActiveWorkspaceIsTheNamedOneElseTheLastThatExists) {
    std::string a = R"({"id": "a", "name": "A", "path": ")" + folder("a") + R"("})";
    std::string b = R"({"id": "b", "name": "B", "path": ")" + folder("b") + R"("})";
    std::string gone = R"({"id": "gone", "name": "Gone", "path": ")" + folder("gone") + R"("})";
    std::string bare = R"({"id": 7, "path": ")" + folder("c") + R"("})";
    struct Case {
        const char* name;
        std::string registry;
        std::optional<std::string> path;
        std::optional<std::string> id;
        std::string display;
    } cases[] = {
        {"NamedEntry", entries("[" + a + "," + b + "]", R"("a")"), folder("a"), "a", "A"},
        {"NoActiveIdTakesTheLast", entries("[" + a + "," + b + "]"), folder("b"), "b", "B"},
        {"NamedFolderGone", entries("[" + a + "," + b + "," + gone + "]", R"("gone")"), folder("b"), "b", "B"},
        {"UnknownIdFallsBack", entries("[" + a + "]", R"("zzz")"), folder("a"), "a", "A"},
        {"ActiveIdButNoEntries", entries("[]", R"("a")"), std::nullopt, std::nullopt, ""},
        {"NoEntries", entries("[]"), std::nullopt, std::nullopt, ""},
        {"IdNotAText", entries("[" + bare + "]"), folder("c"), std::nullopt, ""},
        {"ActiveIdNotAText", entries("[" + a + "," + b + "]", "1"), folder("b"), "b", "B"},
        {"NotJson", "{nope", std::nullopt, std::nullopt, ""},
        {"NoList", R"({"activeWorkspaceId": "a"})", std::nullopt, std::nullopt, ""},
    };
    EXPECT_FALSE(active_workspace(app)) << "unset";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.registry);
        auto active = active_workspace(app);
        ASSERT_EQ(active.has_value(), c.path.has_value());
        if (!active) continue;
        EXPECT_EQ(active->path, *c.path);
        EXPECT_EQ(active->id, c.id);
        EXPECT_EQ(active->name, c.display);
    }
    // A document stored as an object rather than as text is no registry.
    ASSERT_TRUE(settings::store_set(app, "qir_workspaces", nlohmann::json::parse(entries("[" + a + "]"))));
    EXPECT_FALSE(active_workspace(app));
    EXPECT_TRUE(job_workspace::visible_workspaces(app).empty());
}

TEST_F(Registry, VisibleWorkspacesSkipHiddenNamelessAndMissingEntries) {
    store(entries(R"([{"id": "a", "name": "A", "path": ")" + folder("a") + R"(", "hidden": true},
                      {"id": "b", "path": ")" + folder("b") + R"(", "hidden": "true"},
                      {"id": "", "name": "no id", "path": ")" + folder("c") + R"("},
                      {"id": "gone", "path": ")" + folder("gone") + R"("},
                      {"id": "c", "name": 5, "path": ")" + folder("c") + R"(", "extra": 1}])"));
    auto visible = job_workspace::visible_workspaces(app);
    ASSERT_EQ(visible.size(), 2u);
    EXPECT_EQ(visible[0].id, "b");
    EXPECT_EQ(visible[0].name, "");
    EXPECT_FALSE(visible[0].hidden) << "only the JSON value true hides";
    EXPECT_EQ(visible[1].id, "c");
    EXPECT_EQ(visible[1].path, folder("c"));
    EXPECT_EQ(workspace_list::registered_paths(settings::get_string(app, "qir_workspaces")).size(), 5u) << "the path list keeps them all";
}

TEST(WorkspaceEntries, ReadingOneEntry) {
    auto read = [](const char* text) { return job_workspace::read_workspace_entry(nlohmann::json::parse(text)); };
    EXPECT_FALSE(read(R"({"name": "x", "path": "/x"})"));
    EXPECT_FALSE(read(R"({"id": "", "path": "/x"})"));
    EXPECT_FALSE(read(R"({"id": 3})"));
    EXPECT_FALSE(read(R"("text")"));
    auto entry = read(R"({"id": "w", "path": 1, "hidden": 1})");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->id, "w");
    EXPECT_EQ(entry->path, "");
    EXPECT_FALSE(entry->hidden);
    EXPECT_TRUE(read(R"({"id": "w", "hidden": true})")->hidden);

    EXPECT_FALSE(workspace_from_entry(nlohmann::json::parse(R"({"id": "w", "path": "/no/such/folder"})")));
    EXPECT_FALSE(workspace_from_entry(nlohmann::json::parse(R"({"id": "w"})")));
    auto root = workspace_from_entry(nlohmann::json::parse(R"({"path": "/"})"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->path, "/");
    EXPECT_FALSE(root->id);
}

class ProposedWorkspace : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        if (const char* value = std::getenv("HOME")) saved_home = value;
        home = fs::canonical(dir.path()) / "home" / "ann";
        fs::create_directories(home / "src");
        ::setenv("HOME", home.c_str(), 1);
        listener = app.events().listen([this](const shell::Event& e) {
            if (e.name == "workspace-add-requested") requested.push_back(nlohmann::json::parse(e.payload_json));
        });
    }
    void TearDown() override {
        app.events().unlisten(listener);
        if (saved_home)
            ::setenv("HOME", saved_home->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    fs::path home;
    std::optional<std::string> saved_home;
    std::uint64_t listener = 0;
    std::vector<nlohmann::json> requested;
};

TEST_F(ProposedWorkspace, SensitiveFoldersAreRefusedAndOthersPutToTheOwner) {
    fs::path data = fs::canonical(dir.path() / "data");
    struct Case {
        std::string path;
        bool asked;
    } cases[] = {
        {"/", false}, {home.string(), false}, {home.parent_path().string(), false}, {(home / "Library" / "Caches" / "x").string(), false},
        {(home / ".ssh").string(), false}, {(home / "AppData").string(), false}, {data.string(), false},
        {(data / "skill-packs").string(), false}, {data.parent_path().string(), false},
        {"/usr/local/src", false}, {"/etc", false}, {"/opt", false}, {"/USR/lib", false}, {"/Users", false}, {"/home", false},
        {"/var", false}, {"/private/etc/hosts", false}, {"/bin/", false},
        // The Linux system folders.
        {"/proc/1", false}, {"/sys/kernel", false}, {"/dev/null", false}, {"/boot", false}, {"/run/user", false},
        {"/lib/firmware", false}, {"/lib64", false}, {"/snap/app", false}, {"/root", false}, {"/mnt", false},
        {"/media/", false}, {"/srv", false},
        // Allowed: ordinary project folders, also ones that do not exist yet.
        {(home / "src").string(), true}, {(home / "src" / "new-project").string(), true}, {"/srv/www", true},
        {"/mnt/projects", true}, {"/usrlocal/x", true}, {"~/code", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        requested.clear();
        EXPECT_FALSE(request_workspace_add(app, c.path, "Name"));
        if (c.asked)
            EXPECT_EQ(requested, std::vector<nlohmann::json>{(nlohmann::json{{"path", c.path}, {"name", "Name"}})});
        else
            EXPECT_TRUE(requested.empty());
    }
}

TEST_F(ProposedWorkspace, AnIdenticallyRegisteredPathIsAlreadyThere) {
    std::string src = (home / "src").string();
    store(entries(R"([{"id": "s", "path": ")" + src + R"("}])"));
    EXPECT_TRUE(request_workspace_add(app, src, "Src"));
    EXPECT_TRUE(requested.empty());
    EXPECT_FALSE(request_workspace_add(app, src + "/", "Src")) << "another spelling is another request";
    EXPECT_EQ(requested.size(), 1u);
}

}  // namespace
}  // namespace qir::workspaces
