// The model's qir_create_workspace: a project folder made in a granted folder, with its
// repository, and put to the owner; nothing made outside the granted folders.
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/settings.hpp"
#include "support/db_keys.hpp"
#include "support/temp_dir.hpp"
#include "work/task_world.hpp"
#include "work/workspace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace qir::workspace {
namespace {

namespace fs = std::filesystem;

class CreateWorkspaceTool : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "data");
        auto conn = db::open_encrypted(dir.path() / "data" / "qir_cache.db", test::raw_db_key('e'));
        ASSERT_TRUE(conn) << conn.error().message;
        db::manage(app, std::move(*conn));
        home.emplace(dir.path() / "home");
        fs::create_directories(granted);
        ASSERT_TRUE(settings::write_string(app, "workspace_path", granted.string()));
        listener = app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            if (e.name == "workspace-add-requested") requested.push_back(nlohmann::json::parse(e.payload_json));
        });
    }
    void TearDown() override {
        app.events().unlisten(listener);
        home.reset();
    }
    cloud_llm::ToolRun create(const nlohmann::json& args) { return cloud_llm::execute_tool(app, "qir_create_workspace", args, "conv-ws"); }

    test::TempDir dir;
    fs::path granted = fs::canonical(dir.path()) / "home" / "projects";
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};  // the data folder is never proposed
    std::optional<test::GitHome> home;
    std::uint64_t listener = 0;
    std::mutex lock;
    std::vector<nlohmann::json> requested;
};

TEST_F(CreateWorkspaceTool, MakesTheFolderAndRepositoryAndAsksTheOwner) {
    fs::path made = granted / "new-app";
    auto run = create({{"path", made.string()}, {"name", "New App"}});
    ASSERT_EQ(run.kind, cloud_llm::ToolRun::Kind::Done) << run.text;
    EXPECT_EQ(run.text, "Created " + made.string() +
                            " with a new git repository; the owner decides in the app whether to add it as a workspace, which this "
                            "tool cannot do itself.");
    EXPECT_TRUE(fs::is_directory(made / ".git"));
    std::lock_guard guard(lock);
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested[0]["path"], made.string());
    EXPECT_EQ(requested[0]["name"], "New App");
}

TEST_F(CreateWorkspaceTool, WithoutGitAndNeverOutsideTheGrantedFolders) {
    fs::path plain = granted / "notes";
    auto run = create({{"path", plain.string()}, {"name", "Notes"}, {"init_git", false}});
    ASSERT_EQ(run.kind, cloud_llm::ToolRun::Kind::Done) << run.text;
    EXPECT_TRUE(fs::is_directory(plain));
    EXPECT_FALSE(fs::exists(plain / ".git"));

    fs::path outside = dir.path() / "elsewhere" / "proj";
    auto refused = create({{"path", outside.string()}, {"name", "Outside"}});
    EXPECT_EQ(refused.kind, cloud_llm::ToolRun::Kind::Failed);
    EXPECT_NE(refused.text.find("outside the allowed workspace folders"), std::string::npos) << refused.text;
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    std::lock_guard guard(lock);
    EXPECT_EQ(requested.size(), 1u) << "only the folder made inside is put to the owner";
}

}  // namespace
}  // namespace qir::workspace
