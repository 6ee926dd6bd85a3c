// Where a command-line turn would run, per engine: the folder granted to the conversation, the
// bound project, else Claude Code's scratch folder or the other tools' home folder.
#include "conversation/working_folder.hpp"

#include "conversation/write_grants.hpp"
#include "engines/cli/cli_llm.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::working_folder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(WorkingFolder, ProjectGrantedScratchAndHome) {
    test::TempDir dir;
    const fs::path home = dir.folder("home");
    test::EnvOverride home_env{"HOME", home.string()};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    auto grants = app.state().manage(std::make_shared<write_grants::WriteGrantsState>());
    const std::string project = dir.folder("shop").string();
    const std::string notes = dir.folder("notes").string();
    ASSERT_TRUE(settings::write_string(app, "qir_workspaces",
                                       json{{"workspaces", json::array({{{"id", "w1"}, {"name", "Shop site"}, {"path", project}},
                                                                        {{"id", "w-home"}, {"name", "Everything"}, {"path", home.string()}}})}}
                                           .dump()));
    write_grants::grant(app, "conv-granted", "codex", notes);
    const std::string scratch = (dir.path() / "data" / "claude-scratch").string();

    struct Case {
        const char* name;
        std::optional<std::string> conversation;
        std::optional<std::string> workspace;
        std::string engine;
        WorkingFolder expected;
    };
    const Case cases[] = {
        {"claude in a project", "conv-a", "w1", "claude", {"project", project, "Shop site", false}},
        {"codex in a project", "conv-a", "w1", "codex", {"project", project, "Shop site", false}},
        {"codex with a grant", "conv-granted", "w1", "codex", {"granted", notes, "notes", true}},
        {"claude ignores the grant", "conv-granted", "w1", "claude", {"project", project, "Shop site", false}},
        {"gemini ignores codex's grant", "conv-granted", "w1", "gemini", {"project", project, "Shop site", false}},
        {"claude without a project", "conv-a", std::nullopt, "claude", {"scratch", scratch, "claude-scratch", false}},
        {"claude never runs in the home folder", "conv-a", "w-home", "claude", {"scratch", scratch, "claude-scratch", false}},
        {"gemini without a project", std::nullopt, std::nullopt, "gemini", {"home", home.string(), "home", false}},
        {"an unknown workspace", "conv-a", "w-gone", "copilot", {"home", home.string(), "home", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = working_folder(app, c.conversation, c.workspace, c.engine);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(folder->kind, c.expected.kind);
        EXPECT_EQ(folder->path, c.expected.path);
        EXPECT_EQ(folder->name, c.expected.name);
        EXPECT_EQ(folder->granted, c.expected.granted);
    }

    // Without a workspace named, the conversation's last binding counts.
    cli_llm::conversation_workspaces()->insert_or_assign("conv-bound", cli_llm::BoundWorkspace{"w1", "Shop site", project});
    auto bound = working_folder(app, std::string("conv-bound"), std::nullopt, "codex");
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->kind, "project");
    cli_llm::conversation_workspaces()->erase("conv-bound");

    auto unknown = working_folder(app, std::nullopt, std::nullopt, "bash");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "Unknown command-line engine 'bash'.");
}

// Each engine writes where the owner granted it last: never in the first grant by path order,
// never in a folder granted to another engine of the conversation.
TEST(WorkingFolder, AnEngineWritesInTheFolderGrantedToItLast) {
    test::TempDir dir;
    test::EnvOverride home_env{"HOME", dir.folder("home").string()};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    app.state().manage(std::make_shared<write_grants::WriteGrantsState>());
    const std::string alpha = dir.folder("alpha").string(), zeta = dir.folder("zeta").string(), notes = dir.folder("notes").string();
    auto granted = [&](const std::string& engine) -> std::optional<std::string> {
        auto folder = working_folder(app, std::string("conv-two"), std::nullopt, engine);
        EXPECT_TRUE(folder) << folder.error();
        if (!folder || !folder->granted) return std::nullopt;
        return folder->path;
    };
    write_grants::grant(app, "conv-two", "codex", alpha);
    write_grants::grant(app, "conv-two", "codex", zeta);
    write_grants::grant(app, "conv-two", "gemini", notes);
    EXPECT_EQ(granted("codex"), zeta);
    EXPECT_EQ(granted("gemini"), notes);
    EXPECT_EQ(granted("copilot"), std::nullopt);
    EXPECT_TRUE(write_grants::is_granted(app, "conv-two", "codex", alpha));
    EXPECT_FALSE(write_grants::is_granted(app, "conv-two", "gemini", alpha));
    // Granted again, a folder becomes the latest.
    write_grants::grant(app, "conv-two", "codex", alpha);
    EXPECT_EQ(granted("codex"), alpha);
    EXPECT_EQ(write_grants::granted_folder(app, "conv-other", "codex"), std::nullopt);
}

}  // namespace
}  // namespace qir::working_folder
