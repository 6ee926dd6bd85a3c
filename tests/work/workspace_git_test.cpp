// A project folder's summary, its AI-rules files and the git views, against real
// repositories built by script; and the repository settings that must start no program.
#include "work/workspace.hpp"

#include "core/limited_run.hpp"
#include "support/env_override.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "work/task_world.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qir::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceGit : public ::testing::Test {
protected:
    void SetUp() override {
        home.emplace(dir.path() / "home");
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) cleared.emplace_back(std::make_unique<test::EnvOverride>(name, std::nullopt));
    }
    void TearDown() override { home.reset(); }

    void git(const fs::path& repo, std::vector<std::string> args) {
        auto run = test::git(repo, std::move(args));
        ASSERT_EQ(run.status, 0) << run.errors;
    }
    std::string git_out(const fs::path& repo, std::vector<std::string> args) { return test::git(repo, std::move(args)).output; }
    fs::path repo_with_commit(const std::string& name) {
        fs::path repo = dir.path() / name;
        test::init_repo(repo, true);
        return repo;
    }
    void commit_file(const fs::path& repo, const std::string& file, const std::string& text, const std::string& message) {
        test::write_file(repo / file, text);
        git(repo, {"add", file});
        git(repo, {"commit", "-q", "-m", message});
    }

    test::TempDir dir;
    std::optional<test::GitHome> home;
    std::vector<std::unique_ptr<test::EnvOverride>> cleared;
};

TEST_F(WorkspaceGit, TheSummaryOfEachKindOfFolder) {
    fs::path plain = dir.folder("plain");
    test::write_file(plain / ".hidden", "x");
    test::write_file(plain / "CLAUDE.md", "rules");
    fs::create_directories(plain / "agents.md");  // a folder by that name counts too

    fs::path fresh = dir.path() / "fresh";
    test::init_repo(fresh, false);

    fs::path detached = repo_with_commit("detached");
    commit_file(detached, "b.txt", "b\n", "second");
    git(detached, {"checkout", "-q", "--detach", "HEAD~1"});
    git(detached, {"remote", "add", "origin", "https://example.invalid/r.git"});

    fs::path untracked = repo_with_commit("untracked");
    test::write_file(untracked / "new.txt", "n");

    fs::path clean = repo_with_commit("clean");
    test::write_file(dir.path() / "file.txt", "not a folder");

    struct Case {
        fs::path folder;
        WorkspaceInfo expected;
    };
    const Case cases[] = {
        {plain, {.is_git = false, .file_count = 3, .config_file_count = 2}},
        {fresh, {.is_git = true, .branch = "", .has_changes = false, .file_count = 1}},
        {detached, {.is_git = true, .branch = "HEAD", .remote_url = "https://example.invalid/r.git", .file_count = 2}},
        {untracked, {.is_git = true, .branch = "main", .has_changes = true, .file_count = 3}},
        {clean, {.is_git = true, .branch = "main", .has_changes = false, .file_count = 2}},
        {dir.path() / "file.txt", {.is_git = false, .file_count = 0, .config_file_count = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.filename().string());
        auto info = workspace_info(c.folder.string());
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->path, c.folder.string());
        EXPECT_EQ(info->is_git, c.expected.is_git);
        EXPECT_EQ(info->branch, c.expected.branch);
        EXPECT_EQ(info->remote_url, c.expected.remote_url);
        EXPECT_EQ(info->has_changes, c.expected.has_changes);
        EXPECT_EQ(info->file_count, c.expected.file_count);
        EXPECT_EQ(info->config_file_count, c.expected.config_file_count);
    }

    auto missing = workspace_info((dir.path() / "gone").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Directory does not exist: " + (dir.path() / "gone").string());

    auto json = workspace_info_json(*workspace_info(clean.string()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "is_git", "branch", "remote_url", "has_changes", "file_count", "config_file_count"}));
}

TEST_F(WorkspaceGit, ConfigFilesAreTheSevenRowsInOrder) {
    fs::path folder = dir.folder("rules");
    test::write_file(folder / ".github" / "copilot-instructions.md", "x");
    fs::create_symlink(folder / "elsewhere", folder / ".clinerules");  // a dangling link: nothing there
    fs::create_symlink(folder / ".github", folder / "qir-rules.md");    // a link to a folder
    auto files = config_files(folder.string());
    ASSERT_TRUE(files) << files.error();
    std::vector<std::string> rows;
    for (const auto& file : *files) rows.push_back(file.name + "=" + file.relative_path + ":" + file.file_type + (file.exists ? " yes" : " no"));
    EXPECT_EQ(rows, (std::vector<std::string>{"CLAUDE.md=CLAUDE.md:claude no", ".cursorrules=.cursorrules:cursor no",
                                              ".github/copilot-instructions.md=.github/copilot-instructions.md:copilot yes",
                                              ".windsurfrules=.windsurfrules:windsurf no", ".clinerules=.clinerules:cline no",
                                              "agents.md=agents.md:agents no", "qir-rules.md=qir-rules.md:qir yes"}));
    EXPECT_EQ((*files)[0].description, "Claude Code — project instructions for Claude");
    EXPECT_EQ(config_file_json((*files)[6]).dump(),
              R"({"name":"qir-rules.md","relative_path":"qir-rules.md","file_type":"qir","description":"QIR Desktop — project rules for QIR","exists":true})");
    EXPECT_FALSE(config_files((dir.path() / "gone").string()));
}

TEST_F(WorkspaceGit, InitMakesARepositoryOnlyWhereNoneIsAround) {
    fs::path plain = dir.folder("plain");
    auto made = git_init(plain.string());
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(made->is_git);
    EXPECT_EQ(made->branch, "");
    EXPECT_TRUE(fs::is_directory(plain / ".git"));

    fs::path inner = dir.folder("plain/sub");
    auto nested = git_init(inner.string());
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error(),
              "This folder is already inside a git repository. Initializing another one here would create a nested repo that "
              "shadows the real one.");
    EXPECT_FALSE(fs::exists(inner / ".git"));

    // Never the machine's root, the home folder or a folder that holds it, and never a path
    // read from wherever the program happens to run.
    fs::path home = dir.folder("home");
    test::EnvOverride home_variable("HOME", home.string());
    for (const std::string& broad : {std::string("/"), home.string(), dir.path().string()}) {
        auto refused = git_init(broad);
        ASSERT_FALSE(refused) << broad;
        EXPECT_EQ(refused.error(), "QIR does not make a git repository in " + broad + ": it is the machine's root or holds your home folder");
    }
    EXPECT_FALSE(fs::exists(home / ".git"));
    for (const std::string& relative : {std::string(".."), std::string("plain2")}) {
        auto refused = git_init(relative);
        ASSERT_FALSE(refused) << relative;
        EXPECT_EQ(refused.error(), relative + " is not a full path; name the folder from the root (/…)");
    }

    test::write_file(dir.path() / "file.txt", "x");
    for (const fs::path& not_folder : {dir.path() / "file.txt", dir.path() / "gone"}) {
        auto refused = git_init(not_folder.string());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Not a directory: " + not_folder.string());
    }
}

TEST_F(WorkspaceGit, RunGitReportsGitsOwnErrorUntrimmedAndAMissingFolder) {
    fs::path plain = dir.folder("plain");
    auto failed = run_git(plain, {"log"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("fatal: not a git repository")) << failed.error();
    EXPECT_TRUE(failed.error().ends_with("\n")) << "git's text is passed on untrimmed";
    auto missing = run_git(dir.path() / "gone", {"status"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Directory does not exist: " + (dir.path() / "gone").string());
}

TEST_F(WorkspaceGit, StatusLinesGiveTheirKind) {
    struct Case {
        std::string line;
        std::optional<GitFileChange> expected;
    };
    const Case cases[] = {
        {"AM new.txt", GitFileChange{"new.txt", "added"}},
        {"MM both.txt", GitFileChange{"both.txt", "modified"}},
        {"D  staged.txt", GitFileChange{"staged.txt", "deleted"}},
        {" D unstaged.txt", GitFileChange{"unstaged.txt", "deleted"}},
        {"?? loose.txt", GitFileChange{"loose.txt", "untracked"}},
        {"R  old.txt -> new.txt", GitFileChange{"old.txt -> new.txt", "renamed"}},
        {"A  added.txt", GitFileChange{"added.txt", "added"}},
        {" M edited.txt", GitFileChange{"edited.txt", "modified"}},
        {"UU conflict.txt", GitFileChange{"conflict.txt", "modified"}},
        {"?? \"caf\\303\\251.txt\"", GitFileChange{"\"caf\\303\\251.txt\"", "untracked"}},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_status_line(c.line), c.expected) << c.line;
}

TEST_F(WorkspaceGit, ChangedFilesOfARealRepository) {
    fs::path repo = repo_with_commit("repo");
    // Contents differ from file to file, so that git pairs no deletion with an addition as a rename.
    commit_file(repo, "both.txt", "both, first\n", "both");
    commit_file(repo, "staged.txt", "to be removed from the index\n", "staged");
    commit_file(repo, "unstaged.txt", "to be removed from the folder\n", "unstaged");
    commit_file(repo, "old.txt", "moved along\n", "old");
    test::write_file(repo / "new.txt", "fresh\n");
    git(repo, {"add", "new.txt"});
    test::write_file(repo / "new.txt", "fresher\n");
    test::write_file(repo / "both.txt", "both, second\n");
    git(repo, {"add", "both.txt"});
    test::write_file(repo / "both.txt", "both, third\n");
    git(repo, {"rm", "-q", "staged.txt"});
    fs::remove(repo / "unstaged.txt");
    git(repo, {"mv", "old.txt", "renamed.txt"});
    test::write_file(repo / "café.txt", "q\n");

    auto changes = changed_files(repo);
    ASSERT_TRUE(changes) << changes.error();
    std::vector<GitFileChange> expected{{"new.txt", "added"},     {"both.txt", "modified"},     {"old.txt -> renamed.txt", "renamed"},
                                        {"staged.txt", "deleted"}, {"unstaged.txt", "deleted"}, {"\"caf\\303\\251.txt\"", "untracked"}};
    auto sorted = [](std::vector<GitFileChange> list) {
        std::ranges::sort(list, {}, &GitFileChange::path);
        return list;
    };
    EXPECT_EQ(sorted(*changes), sorted(expected));
    EXPECT_FALSE(changed_files(dir.folder("plain")));
}

TEST_F(WorkspaceGit, LogLinesAndCounts) {
    EXPECT_EQ(parse_log_line("h|||s|||Ann|||2026-01-01T00:00:00+00:00|||fix a|||b|||c"),
              (GitCommit{"h", "s", "Ann", "2026-01-01T00:00:00+00:00", "fix a|||b|||c"}));
    EXPECT_EQ(parse_log_line("h|||s|||Ann|||date"), std::nullopt);
    EXPECT_EQ(parse_log_line("h|||s|||Ann|||date|||"), (GitCommit{"h", "s", "Ann", "date", ""}));

    fs::path repo = repo_with_commit("repo");
    for (int i = 0; i < 31; ++i) git(repo, {"commit", "-q", "--allow-empty", "-m", "step " + std::to_string(i)});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "keeps ||| in the subject"});

    auto latest = recent_commits(repo, std::nullopt);
    ASSERT_TRUE(latest) << latest.error();
    EXPECT_EQ(latest->size(), 30u);
    EXPECT_EQ(latest->front().message, "keeps ||| in the subject");
    EXPECT_EQ(latest->front().hash, git_out(repo, {"rev-parse", "HEAD"}).substr(0, 40));
    EXPECT_EQ(latest->front().author, "Test");
    EXPECT_TRUE(latest->front().hash.starts_with(latest->front().short_hash));
    EXPECT_EQ(recent_commits(repo, 0)->size(), 0u);
    EXPECT_EQ(recent_commits(repo, 100)->size(), 33u);
    EXPECT_EQ(commit_json(latest->front()).begin().key(), "hash");

    // A repository with no commit yet, like a folder without git, answers git's own failure.
    fs::path fresh = dir.path() / "fresh";
    test::init_repo(fresh, false);
    auto none = recent_commits(fresh, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "fatal: your current branch 'main' does not have any commits yet\n");
    EXPECT_FALSE(recent_commits(dir.folder("plain"), std::nullopt));
}

TEST_F(WorkspaceGit, DiffFilesCountsAndPatches) {
    const std::string output =
        "warning: before any file\n"
        "diff --git a/one.txt b/one.txt\n"
        "--- a/one.txt\n"
        "+++ b/one.txt\n"
        "@@ -1,2 +1,2 @@\n"
        "-old\n"
        "+new\n"
        "+++plus line\n"
        "\n"
        "diff --git a/x b/y b/z\r\n"
        "+a\n";
    auto files = parse_diff(output);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].file, "one.txt");
    EXPECT_EQ(files[0].additions, 1u);
    EXPECT_EQ(files[0].deletions, 1u);
    EXPECT_EQ(files[0].patch,
              "diff --git a/one.txt b/one.txt\n--- a/one.txt\n+++ b/one.txt\n@@ -1,2 +1,2 @@\n-old\n+new\n+++plus line\n\n");
    EXPECT_EQ(files[1].file, "y");
    EXPECT_EQ(files[1].patch, "diff --git a/x b/y b/z\n+a\n");
    EXPECT_TRUE(parse_diff("").empty());
    EXPECT_EQ(diff_file_json(files[1]).dump(), R"({"file":"y","additions":1,"deletions":0,"patch":"diff --git a/x b/y b/z\n+a\n"})");

    fs::path repo = repo_with_commit("repo");
    auto root = diff(repo, git_out(repo, {"rev-parse", "HEAD"}).substr(0, 40));
    ASSERT_FALSE(root) << "a root commit has no parent";
    EXPECT_NE(root.error().find("fatal"), std::string::npos) << root.error();

    auto empty = diff(repo, std::nullopt);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    commit_file(repo, "README.md", "hello\nworld\n", "second");
    test::write_file(repo / "README.md", "changed\n");
    auto working = diff(repo, std::nullopt);
    ASSERT_TRUE(working) << working.error();
    ASSERT_EQ(working->size(), 1u);
    EXPECT_EQ((*working)[0].file, "README.md");
    EXPECT_EQ((*working)[0].additions, 1u);
    EXPECT_EQ((*working)[0].deletions, 2u);
    auto commit = diff(repo, "HEAD");
    ASSERT_TRUE(commit) << commit.error();
    ASSERT_EQ(commit->size(), 1u);
    EXPECT_EQ((*commit)[0].additions, 1u);
    EXPECT_EQ((*commit)[0].deletions, 0u);
}

TEST_F(WorkspaceGit, BranchesInGitsOrder) {
    fs::path fresh = dir.path() / "fresh";
    test::init_repo(fresh, false);
    auto none = branches(fresh);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    fs::path repo = repo_with_commit("repo");
    git(repo, {"branch", "feature/x"});
    git(repo, {"branch", "alpha"});
    EXPECT_EQ(branches(repo), (std::vector<std::string>{"alpha", "feature/x", "main"}));
    EXPECT_FALSE(branches(dir.folder("plain")));
}

// A repository whose configuration names programs for each view: after the four views no
// program has left its marker.
TEST_F(WorkspaceGit, TheRepositorysOwnConfigurationStartsNoProgram) {
    fs::path repo = repo_with_commit("repo");
    fs::path markers = dir.folder("markers");
    auto recorder = [&](const std::string& name, const std::string& tail) {
        fs::path script = dir.path() / ("record-" + name);
        test::write_script(script, "touch '" + (markers / name).string() + "'\n" + tail);
        return script.string();
    };
    git(repo, {"config", "core.fsmonitor", recorder("fsmonitor", "exit 1\n")});
    git(repo, {"config", "filter.evil.clean", recorder("clean", "cat\n")});
    git(repo, {"config", "filter.evil.smudge", recorder("smudge", "cat\n")});
    git(repo, {"config", "filter.evil.required", "true"});
    git(repo, {"config", "core.hooksPath", dir.folder("hooks").string()});
    for (const char* hook : {"post-checkout", "reference-transaction", "post-index-change"})
        test::write_script(dir.path() / "hooks" / hook, "touch '" + (markers / hook).string() + "'\n");
    git(repo, {"config", "diff.external", recorder("external", "exit 0\n")});
    git(repo, {"config", "diff.shout.textconv", recorder("textconv", "cat \"$1\"\n")});
    git(repo, {"config", "gpg.program", recorder("gpg", "exit 1\n")});
    git(repo, {"config", "log.showSignature", "true"});
    test::write_file(repo / ".gitattributes", "*.txt diff=shout filter=evil\n");
    commit_file(repo, "a.txt", "one\n", "text file");

    // A commit carrying a signature header, made by hand: verifying it would start gpg.program.
    std::string tree = git_out(repo, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    std::string parent = git_out(repo, {"rev-parse", "HEAD"}).substr(0, 40);
    test::write_file(dir.path() / "signed", "tree " + tree + "\nparent " + parent +
                                                "\nauthor Test <t@example.invalid> 1700000000 +0000\ncommitter Test <t@example.invalid> "
                                                "1700000000 +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n "
                                                "-----END PGP SIGNATURE-----\n\nsigned\n");
    std::string signed_commit = git_out(repo, {"hash-object", "-t", "commit", "-w", (dir.path() / "signed").string()}).substr(0, 40);
    git(repo, {"update-ref", "HEAD", signed_commit});
    test::write_file(repo / "a.txt", "two\n");

    // The scripts do run when git is asked plainly, so their silence below means something.
    test::git(repo, {"log", "-1"});
    test::git(repo, {"diff"});
    ASSERT_TRUE(fs::exists(markers / "gpg"));
    ASSERT_TRUE(fs::exists(markers / "external"));
    ASSERT_TRUE(fs::exists(markers / "clean"));
    fs::remove_all(markers);
    fs::create_directories(markers);

    ASSERT_TRUE(changed_files(repo));
    auto log = recent_commits(repo, std::nullopt);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(log->front().message, "signed");
    auto working = diff(repo, std::nullopt);
    ASSERT_TRUE(working) << working.error();
    ASSERT_EQ(working->size(), 1u);
    EXPECT_EQ((*working)[0].additions, 1u);
    ASSERT_TRUE(diff(repo, parent));
    ASSERT_TRUE(branches(repo));
    ASSERT_TRUE(workspace_info(repo.string()));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(markers)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A repository whose settings move its work tree to a folder outside: the views show the
// workspace's own files and never one from outside.
TEST_F(WorkspaceGit, TheViewsNeverShowAFileOutsideTheWorkspace) {
    fs::path outside = dir.folder("outside");
    test::write_file(outside / "README.md", "a secret from outside\n");
    test::write_file(outside / "stray.txt", "not ours\n");
    fs::path repo = repo_with_commit("repo");
    test::write_file(repo / "README.md", "ours, changed\n");
    git(repo, {"config", "core.worktree", outside.string()});
    ASSERT_NE(git_out(repo, {"status", "--porcelain"}).find("stray.txt"), std::string::npos) << "plain git does look outside";

    auto working = diff(repo, std::nullopt);
    ASSERT_TRUE(working) << working.error();
    ASSERT_EQ(working->size(), 1u);
    EXPECT_NE((*working)[0].patch.find("+ours, changed"), std::string::npos) << (*working)[0].patch;
    EXPECT_EQ((*working)[0].patch.find("secret"), std::string::npos) << (*working)[0].patch;
    EXPECT_EQ(changed_files(repo), (std::vector<GitFileChange>{{"README.md", "modified"}}));
    auto info = workspace_info(repo.string());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->has_changes);
}

// A change whose diff passes git's output limit: the view keeps the start and the end of the
// patch and says how much it left out.
TEST_F(WorkspaceGit, ADiffPastTheOutputLimitIsCut) {
    fs::path repo = repo_with_commit("repo");
    std::string before, after;
    for (int i = 0; i < 300000; ++i) {
        before += fmt::format("line {:06} of a large generated file, before\n", i);
        after += fmt::format("line {:06} of a large generated file, after\n", i);
    }
    commit_file(repo, "big.txt", before, "big");
    test::write_file(repo / "big.txt", after);
    ASSERT_GT(2 * after.size(), limited_run::OUTPUT_LIMIT);

    auto working = diff(repo, std::nullopt);
    ASSERT_TRUE(working) << working.error();
    ASSERT_EQ(working->size(), 1u);
    const std::string& patch = (*working)[0].patch;
    EXPECT_NE(patch.find(" bytes left out: the output passed the limit of 16777216 bytes …]"), std::string::npos);
    EXPECT_LT(patch.size(), limited_run::OUTPUT_LIMIT + 200);
    EXPECT_NE(patch.find("-line 000000 of a large generated file, before"), std::string::npos);
    EXPECT_NE(patch.find("+line 299999 of a large generated file, after"), std::string::npos);
}

TEST_F(WorkspaceGit, ACommitTextThatLooksLikeAnOptionWritesNoFile) {
    fs::path repo = repo_with_commit("repo");
    commit_file(repo, "b.txt", "b\n", "second");
    // As a plain option, git would write the diff into "x~1..--output=x" in the repository.
    auto refused = diff(repo, "--output=x");
    EXPECT_FALSE(refused);
    EXPECT_FALSE(fs::exists(repo / "x~1..--output=x"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(repo)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".git", "README.md", "b.txt"}));
}

// A git that hangs, with a child of its own, ends at the limit together with that child.
TEST_F(WorkspaceGit, AHangingGitEndsWithItsGroupAtTheLimit) {
    fs::path bin = dir.folder("bin");
    fs::path pid_file = dir.path() / "grandchild.pid";
    test::write_script(bin / "git", "sleep 300 &\necho $! > '" + pid_file.string() + "'\nwait\n");
    const char* old_path = std::getenv("PATH");
    test::EnvOverride path("PATH", bin.string() + ":" + (old_path ? old_path : ""));

    auto run = run_git(dir.folder("plain"), {"status"}, std::chrono::seconds(1));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Failed to run git: timed out after 1 s");
    std::string pid = test::read_file(pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    // The killed sleep is reaped by init; wait for that rather than a time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::exists("/proc/" + pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << "the grandchild " << pid << " outlived the limit";
}

}  // namespace
}  // namespace qir::workspace
