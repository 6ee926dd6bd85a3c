// The run of a background task against real git in throwaway repositories (HOME in the
// test's folder): whether a worktree and branch are made, the notes, the prompt, what the
// engine may do, and whether the worktree and branch stay, seen with `git worktree list
// --porcelain` and `git branch`.
#include "work/tasks.hpp"

#include "kestrum/repo/repo_facts.hpp"
#include "support/fifo.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "work/task_world.hpp"
#include "work/tasks_lifecycle.hpp"
#include "work/tasks_runner.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>

namespace qir::tasks {
namespace {

namespace fs = std::filesystem;

using test::git;

// The worktree folders git lists for the repository, the main one first.
std::vector<std::string> worktrees(const fs::path& repo) {
    std::vector<std::string> found;
    std::string out = git(repo, {"worktree", "list", "--porcelain"}).output;
    for (std::size_t at = 0; (at = out.find("worktree ", at)) != std::string::npos;) {
        std::size_t end = out.find('\n', at);
        found.push_back(out.substr(at + 9, end - at - 9));
        at = end;
    }
    return found;
}

std::vector<std::string> branches(const fs::path& repo) {
    std::vector<std::string> found;
    std::string out = git(repo, {"branch", "--format=%(refname:short)"}).output;
    for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (end > at) found.push_back(out.substr(at, end - at));
    }
    return found;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

enum class Repo { WithCommit, WithoutCommit, NotGit };

class Runner : public test::TaskWorld {
protected:
    void SetUp() override {
        TaskWorld::SetUp();
        home.emplace(dir.path() / "home");
    }
    void TearDown() override {
        TaskWorld::TearDown();
        home.reset();
    }

    fs::path make_repo(Repo kind, const std::string& name = "repo") {
        fs::path repo = dir.path() / name;
        fs::create_directories(repo);
        if (kind == Repo::NotGit) return repo;
        test::init_repo(repo, kind == Repo::WithCommit);
        return repo;
    }

    std::string start(const fs::path& workspace, const std::string& engine_name, const std::string& type = "general",
                      const std::string& prompt = "do it") {
        std::string id = create({.title = "T", .prompt = prompt, .task_type = type,
                                 .workspace = TaskWorkspace{workspace.string(), "ws"}, .engine = engine_name});
        EXPECT_TRUE(engine->wait_call(conversation_key(id)));
        return id;
    }
    static std::string uuid(const std::string& id) { return id.substr(5); }
    fs::path worktree_of(const fs::path& repo, const std::string& id) { return repo / ".qir-worktrees" / uuid(id); }
    std::vector<std::string> labels(const std::string& id) {
        std::vector<std::string> found;
        for (const auto& e : events.named("bg-task-progress"))
            if (e.payload["id"] == id) found.push_back(e.payload["progress_label"]);
        return found;
    }
    std::vector<nlohmann::json> metas(const std::string& id) {
        std::vector<nlohmann::json> found;
        for (const auto& e : events.named("bg-task-meta"))
            if (e.payload["id"] == id) found.push_back(e.payload);
        return found;
    }
    void finish(const std::string& id, Result<std::string> reply, std::function<void(const std::string&)> work = {}) {
        engine->answer(conversation_key(id), std::move(reply), std::move(work));
        ASSERT_TRUE(wait_run_over(id));
    }

    std::optional<test::GitHome> home;
};

struct RunnerCase {
    const char* name;
    std::string engine;
    std::string task_type;
    Repo repo;
    bool worktree;
    bool may_change_files;
    std::vector<std::string> labels;  // with "{}" for the branch
    std::string note;                 // what follows the reply in the result
};

class RunnerTable : public Runner, public ::testing::WithParamInterface<RunnerCase> {};

TEST_P(RunnerTable, WorktreeNotesAndRights) {
    const RunnerCase& c = GetParam();
    fs::path repo = make_repo(c.repo);
    std::string id = start(repo, c.engine, c.task_type);
    std::string branch = "qir/task-" + uuid(id);
    fs::path folder = worktree_of(repo, id);

    auto call = engine->call_of(conversation_key(id));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.engine, c.engine);
    EXPECT_EQ(call->request.may_change_files, c.may_change_files);
    EXPECT_EQ(call->request.origin, "bg-task-" + id);
    EXPECT_EQ(call->request.system,
              "You are QIR (Torvan Digital Intelligence) running a background task. Task type: " + c.task_type +
                  ". Execute the task thoroughly. Use qir_update_task_progress to report your progress (0-100) at key "
                  "milestones. When done, provide a concise summary of what you accomplished.");
    EXPECT_EQ(call->folder, c.worktree ? folder.string() : repo.string());
    if (c.repo != Repo::NotGit) {
        EXPECT_EQ(contains(worktrees(repo), folder.string()), c.worktree);
        EXPECT_EQ(contains(branches(repo), branch), c.worktree);
    }
    std::vector<std::string> expected_labels{"Starting..."};
    for (auto label : c.labels) expected_labels.push_back(fmt::format(fmt::runtime(label), branch));
    EXPECT_EQ(labels(id), expected_labels);
    if (c.worktree)
        EXPECT_EQ(live(id).worktree_path, folder.string());
    else
        EXPECT_TRUE(metas(id).empty());

    finish(id, std::string("ok"));
    auto ended = live(id);
    EXPECT_EQ(ended.status, "completed");
    if (c.note.ends_with(": "))
        EXPECT_TRUE(ended.result_text.starts_with("ok" + c.note)) << ended.result_text;
    else
        EXPECT_EQ(ended.result_text, "ok" + c.note);
    // A clean isolated run leaves neither worktree nor branch.
    if (c.repo != Repo::NotGit) {
        EXPECT_FALSE(contains(worktrees(repo), folder.string()));
        EXPECT_FALSE(contains(branches(repo), branch));
    }
    EXPECT_FALSE(fs::exists(folder));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunnerTable, ::testing::Values(
    RunnerCase{"ClaudeOnARepository", "claude", "general", Repo::WithCommit, true, true, {"Isolated on {}"}, ""},
    RunnerCase{"CodexGeneral", "codex", "general", Repo::WithCommit, false, false, {}, ""},
    RunnerCase{"CodexEnginePanel", "codex", "ai_farm", Repo::WithCommit, true, true, {"Isolated on {}"}, ""},
    RunnerCase{"OllamaOnARepository", "ollama", "ai_farm", Repo::WithCommit, false, true, {}, ""},
    RunnerCase{"ClaudeOutsideGit", "claude", "general", Repo::NotGit, false, false, {}, ""},
    RunnerCase{"ClaudeWithoutHead", "claude", "general", Repo::WithoutCommit, false, false,
               {"Isolation unavailable — running in workspace"},
               "\n\n[Isolation unavailable — ran read-only, no files changed: no HEAD to branch from: "},
    RunnerCase{"GeminiPanelWithoutHead", "gemini", "ai_farm", Repo::WithoutCommit, false, true,
               {"Isolation unavailable — running in workspace"},
               "\n\n[Isolation unavailable — ran directly in the workspace: no HEAD to branch from: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, ACleanRunDropsItsOwnRuleFileCopyThenTheWorktreeAndBranch) {
    fs::path repo = make_repo(Repo::WithCommit);
    test::write_file(repo / "CLAUDE.md", "Use tabs.\n");  // untracked in the workspace
    test::write_file(repo / "agents.md", "Be brief.\n");
    std::string id = start(repo, "claude");
    fs::path folder = worktree_of(repo, id);
    EXPECT_EQ(test::read_file(folder / "CLAUDE.md"), "Use tabs.\n");
    EXPECT_EQ(test::read_file(folder / "agents.md"), "Be brief.\n");
    EXPECT_NE(test::read_file(repo / ".git" / "info" / "exclude").find(".qir-worktrees/\n"), std::string::npos);
    ASSERT_EQ(metas(id).size(), 1u);
    EXPECT_EQ(metas(id)[0], (nlohmann::json{{"id", id}, {"branch_name", "qir/task-" + uuid(id)}, {"worktree_path", folder.string()}}));

    finish(id, std::string("ok"));
    EXPECT_EQ(live(id).result_text, "ok");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(worktrees(repo), std::vector<std::string>{repo.string()});
    EXPECT_EQ(branches(repo), std::vector<std::string>{"main"});
    ASSERT_EQ(metas(id).size(), 2u);
    EXPECT_EQ(metas(id)[1], (nlohmann::json{{"id", id}, {"branch_name", nullptr}, {"worktree_path", nullptr}}));
    EXPECT_FALSE(live(id).worktree_path);
    EXPECT_FALSE(live(id).branch_name);
    EXPECT_EQ(column(id, "worktree_path"), "");
    EXPECT_EQ(column(id, "branch_name"), "");
    EXPECT_EQ(test::read_file(repo / "CLAUDE.md"), "Use tabs.\n") << "the workspace's own file stays";
}

// The repository's rule files are its content: a link among them must not copy a file of the
// user's into the worktree the agent reads, and a FIFO must not hold the task.
TEST_F(Runner, RuleFilesThatAreNoPlainFilesOfTheRepositoryAreNotCopied) {
    fs::path repo = make_repo(Repo::WithCommit);
    test::TempDir outside;
    test::write_file(outside / "id_ed25519", "PRIVATE KEY\n");
    fs::create_symlink(outside / "id_ed25519", repo / "CLAUDE.md");
    test::make_fifo(repo / "agents.md");
    test::write_file(repo / "qir-rules.md", "Be brief.\n");
    std::string id = start(repo, "claude");
    fs::path folder = worktree_of(repo, id);
    EXPECT_EQ(test::read_file(folder / "qir-rules.md"), "Be brief.\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "CLAUDE.md")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "agents.md")));
    finish(id, std::string("ok"));
    EXPECT_EQ(live(id).result_text, "ok");
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Runner, ARunThatCommittedKeepsItsWorktreeAndBranch) {
    fs::path repo = make_repo(Repo::WithCommit);
    std::string id = start(repo, "claude");
    fs::path folder = worktree_of(repo, id);
    std::string branch = "qir/task-" + uuid(id);
    finish(id, std::string("Added the feature."), [](const std::string& in) {
        test::write_file(fs::path(in) / "feature.txt", "new\n");
        ASSERT_EQ(git(in, {"add", "feature.txt"}).status, 0);
        ASSERT_EQ(git(in, {"commit", "-q", "-m", "feature"}).status, 0);
    });
    EXPECT_EQ(live(id).result_text,
              "Added the feature.\n\n[Isolated run] Work is on branch " + branch + " (worktree: " + folder.string() + "). Merge when ready.");
    EXPECT_TRUE(contains(worktrees(repo), folder.string()));
    EXPECT_TRUE(contains(branches(repo), branch));
    EXPECT_EQ(column(id, "worktree_path"), folder.string());
    EXPECT_EQ(column(id, "branch_name"), branch);
}

TEST_F(Runner, ChangesLeftUncommittedAreWorkToo) {
    fs::path repo = make_repo(Repo::WithCommit);
    std::string id = start(repo, "claude");
    fs::path folder = worktree_of(repo, id);
    finish(id, std::string("ok"), [](const std::string& in) { test::write_file(fs::path(in) / "README.md", "changed\n"); });
    EXPECT_TRUE(live(id).result_text.starts_with("ok\n\n[Isolated run] Work is on branch ")) << live(id).result_text;
    EXPECT_TRUE(contains(worktrees(repo), folder.string()));
}

TEST_F(Runner, CancellingAnIsolatedRunKeepsTheWorktree) {
    fs::path repo = make_repo(Repo::WithCommit);
    std::string id = start(repo, "claude");
    fs::path folder = worktree_of(repo, id);
    std::string branch = "qir/task-" + uuid(id);
    ASSERT_TRUE(cancel_task(app, id));
    ASSERT_TRUE(wait_run_over(id));
    auto ended = live(id);
    EXPECT_EQ(ended.status, "cancelled");
    EXPECT_EQ(ended.result_text, "[Isolated run] Worktree kept (run was cancelled): branch " + branch + " at " + folder.string() + ".");
    EXPECT_EQ(ended.error_message, "Cancelled by user");
    EXPECT_TRUE(contains(worktrees(repo), folder.string()));
    EXPECT_TRUE(contains(branches(repo), branch));
}

TEST_F(Runner, ASubtaskWorksInItsParentsWorktreeWithoutNestingAnother) {
    fs::path repo = make_repo(Repo::WithCommit);
    std::string parent = start(repo, "claude");
    fs::path folder = worktree_of(repo, parent);
    std::string sub = create({.title = "S", .prompt = "p", .task_type = "general", .parent_id = parent, .engine = "claude"});
    ASSERT_TRUE(engine->wait_call(conversation_key(sub)));
    auto call = engine->call_of(conversation_key(sub));
    EXPECT_EQ(call->folder, folder.string());
    EXPECT_FALSE(call->request.may_change_files);
    EXPECT_EQ(worktrees(repo).size(), 2u) << "no worktree inside the parent's";

    // The parent ends while its subtask still runs in its worktree: the worktree stays.
    finish(parent, std::string("parent ok"));
    EXPECT_EQ(live(parent).result_text, "parent ok\n\n[Isolated run] Worktree kept (subtasks are still running in it): branch qir/task-" +
                                            uuid(parent) + " at " + folder.string() + ".");
    finish(sub, std::string("sub ok"));
    EXPECT_EQ(live(sub).result_text,
              "sub ok\n\n[Isolation unavailable — ran read-only, no files changed: refusing to nest a worktree inside another task's worktree]");
    EXPECT_TRUE(fs::exists(folder));
}

TEST_F(Runner, TheEngineErrorFailsTheTaskAndKeepsTheNotes) {
    fs::path repo = make_repo(Repo::WithoutCommit);
    std::string id = start(repo, "claude");
    finish(id, fail("quota exceeded"));
    auto ended = live(id);
    EXPECT_EQ(ended.status, "failed");
    EXPECT_EQ(ended.error_message, "quota exceeded");
    EXPECT_TRUE(ended.result_text.starts_with("[Isolation unavailable — ran read-only, no files changed: no HEAD to branch from: "))
        << ended.result_text;
}

TEST_F(Runner, TheWorkspacePathInThePromptPointsAtTheWorktree) {
    fs::path repo = make_repo(Repo::WithCommit);
    std::string ws = repo.string();
    std::string id = start(repo, "claude", "general", "Edit " + ws + "/src/a.c, see (" + ws + ") but not " + ws + "2/b.c");
    fs::path folder = worktree_of(repo, id);
    EXPECT_EQ(engine->call_of(conversation_key(id))->request.prompt,
              "Edit " + folder.string() + "/src/a.c, see (" + folder.string() + ") but not " + ws + "2/b.c");
}

TEST(RewritePrompt, MentionsEndingAtABoundaryAreRewritten) {
    struct Case {
        std::string prompt, expected;
    } cases[] = {
        {"/w", "/t"},
        {"in /w.", "in /t."},
        {"/w/x /w\t/w\"/w'/w)/w,/w:/w;/w]/w`/w}/w\\", "/t/x /t\t/t\"/t'/t)/t,/t:/t;/t]/t`/t}/t\\"},
        {"/w2 /wx /w-a /w_", "/w2 /wx /w-a /w_"},
        {"/w\u00a0x", "/t\u00a0x"},  // a no-break space is white space too
        {"nothing here", "nothing here"},
    };
    for (const auto& c : cases) EXPECT_EQ(rewrite_prompt(c.prompt, "/w", "/t"), c.expected) << c.prompt;
    EXPECT_EQ(rewrite_prompt("keep /w", "", "/t"), "keep /w");
}

TEST_F(Runner, TheExcludeLineIsAddedOnce) {
    fs::path repo = make_repo(Repo::WithCommit);
    test::write_file(repo / ".git" / "info" / "exclude", "# mine\n*.log");
    kestrum::repo::exclude_worktrees(repo);
    kestrum::repo::exclude_worktrees(repo);
    EXPECT_EQ(test::read_file(repo / ".git" / "info" / "exclude"), "# mine\n*.log\n.qir-worktrees/\n");
    EXPECT_EQ(kestrum::repo::git_output(repo, {"rev-parse", "--verify", "nope"}).error().find("fatal"), 0u);
    EXPECT_EQ(kestrum::repo::git_output(dir.path() / "missing", {"status"}).error(),
              "Failed to run git: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qir::tasks
