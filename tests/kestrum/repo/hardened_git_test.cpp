#include "kestrum/repo/hardened_git.hpp"

#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/setup/dev_tools.hpp"
#include "support/env_override.hpp"
#include "support/in_child.hpp"
#include "support/isolated_git.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::kestrum::repo {
namespace {

namespace fs = std::filesystem;

// Real git with HOME, the global and the system configuration in the test's own folder, a
// fixed author, and none of the variables that would steer it elsewhere.
class LiteGit : public ::testing::Test {
protected:
    test::TempDir dir;
    test::IsolatedGit isolated{dir.path() / "home", dir.path()};
    std::vector<std::unique_ptr<test::EnvOverride>> env;  // a test's own changes, put back before the isolation

    void set(const char* name, const std::optional<std::string>& value) { env.push_back(std::make_unique<test::EnvOverride>(name, value)); }

    test::ProgramRun plain(const fs::path& repo, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        return test::run_program(args);
    }

    fs::path make_repo(const std::string& name) {
        fs::path repo = dir.path() / name;
        fs::create_directories(repo);
        EXPECT_EQ(plain(repo, {"init", "-q", "-b", "main"}).status, 0);
        test::write_file(repo / "README.md", "hello\n");
        EXPECT_EQ(plain(repo, {"add", "README.md"}).status, 0);
        EXPECT_EQ(plain(repo, {"commit", "-q", "-m", "first"}).status, 0);
        return repo;
    }
};

TEST_F(LiteGit, HooksAndMonitorProgramsOfTheRepositoryNeverRun) {
    fs::path repo = make_repo("repo");
    fs::path markers = dir.folder("markers");
    fs::path hooks = dir.folder("hooks");
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push"})
        test::write_script(hooks / hook, std::string("touch '") + (markers / hook).string() + "'\n");
    test::write_script(dir.path() / "fsmonitor", "touch '" + (markers / "fsmonitor").string() + "'\nexit 1\n");
    ASSERT_EQ(plain(repo, {"config", "core.hooksPath", hooks.string()}).status, 0);
    ASSERT_EQ(plain(repo, {"config", "core.fsmonitor", (dir.path() / "fsmonitor").string()}).status, 0);
    fs::path bare = dir.path() / "remote.git";
    ASSERT_EQ(test::run_program({"git", "init", "-q", "--bare", bare.string()}).status, 0);

    ASSERT_TRUE(git_local(repo, {"commit", "-q", "--allow-empty", "-m", "through the layer"}));
    ASSERT_TRUE(git_local(repo, {"status", "--porcelain"}));
    // A push is refused while the repository names a monitor, and runs no hook once it does not.
    auto refused = git(repo, {"push", "-q", bare.string(), "HEAD:refs/heads/main"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("this repository's own .git/config sets core.fsmonitor, which")) << refused.error();
    ASSERT_EQ(plain(repo, {"config", "--unset", "core.fsmonitor"}).status, 0);
    auto pushed = git(repo, {"push", "-q", bare.string(), "HEAD:refs/heads/main"});
    ASSERT_TRUE(pushed) << pushed.error();
    ASSERT_EQ(plain(repo, {"config", "core.fsmonitor", (dir.path() / "fsmonitor").string()}).status, 0);
    EXPECT_TRUE(fs::is_empty(markers)) << "a hook or the monitor ran: " << fs::directory_iterator(markers)->path();

    // Git for the background tasks runs the same way.
    ASSERT_TRUE(git_output(repo, {"commit", "-q", "--allow-empty", "-m", "for a task"}));
    ASSERT_TRUE(git_output(repo, {"status", "--porcelain"}));
    EXPECT_TRUE(fs::is_empty(markers)) << "a hook or the monitor ran: " << fs::directory_iterator(markers)->path();

    // The same commands through plain git do run them, so the fixture can tell.
    ASSERT_EQ(plain(repo, {"commit", "-q", "--allow-empty", "-m", "plain"}).status, 0);
    ASSERT_EQ(plain(repo, {"status", "--porcelain"}).status, 0);
    EXPECT_TRUE(fs::exists(markers / "pre-commit"));
    EXPECT_TRUE(fs::exists(markers / "fsmonitor"));
}

TEST_F(LiteGit, AnInheritedGitDirIsIgnoredByTheHardenedCommands) {
    fs::path repo = make_repo("repo");
    fs::path other = make_repo("other");
    set("GIT_DIR", (other / ".git").string());
    set("GIT_WORK_TREE", other.string());
    set("GIT_INDEX_FILE", (other / ".git" / "index").string());
    std::string expected = fs::canonical(repo / ".git").string() + "\n";
    EXPECT_EQ(git_local(repo, {"rev-parse", "--absolute-git-dir"}), expected);
    EXPECT_EQ(git(repo, {"rev-parse", "--absolute-git-dir"}), expected);
    EXPECT_EQ(git_output(repo, {"rev-parse", "--absolute-git-dir"}), expected);

    // The exclude line lands in the repository asked for, not the one GIT_DIR names.
    exclude_worktrees(repo);
    EXPECT_NE(test::read_file(repo / ".git" / "info" / "exclude").find(".qir-worktrees/"), std::string::npos);
    EXPECT_EQ(test::read_file(other / ".git" / "info" / "exclude").find(".qir-worktrees/"), std::string::npos);
}

TEST_F(LiteGit, SshRunsInBatchModeUnlessTheUserChoseAnSshCommand) {
    fs::path repo = make_repo("repo");
    fs::path bin = dir.folder("bin");
    fs::path record = dir.path() / "ssh-args";
    test::write_script(bin / "ssh", "echo \"$@\" > '" + record.string() + "'\nexit 255\n");
    set("PATH", bin.string() + ":" + std::getenv("PATH"));
    auto ssh_args = [&] {
        fs::remove(record);
        auto listed = git(repo, {"ls-remote", "ssh://git@example.invalid/repo.git"});
        EXPECT_FALSE(listed);
        return fs::exists(record) ? test::read_file(record) : std::string("(ssh did not run)");
    };
    const std::string batch = "-o BatchMode=yes";

    EXPECT_NE(ssh_args().find(batch), std::string::npos) << "nothing configured";
    // The repository's own ssh command is refused before anything runs.
    ASSERT_EQ(plain(repo, {"config", "core.sshCommand", "ssh -o FromRepository=yes"}).status, 0);
    EXPECT_EQ(ssh_args(), "(ssh did not run)");
    auto refused = git(repo, {"ls-remote", "ssh://git@example.invalid/repo.git"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("this repository's own .git/config sets core.sshcommand, which")) << refused.error();
    ASSERT_EQ(plain(repo, {"config", "--unset", "core.sshCommand"}).status, 0);

    struct Case {
        const char* what;
        std::vector<std::string> config;
    };
    const Case chosen[] = {
        {"global", {"git", "config", "--global", "core.sshCommand", "ssh -o Chosen=global"}},
        {"system", {"git", "config", "--system", "core.sshCommand", "ssh -o Chosen=system"}},
    };
    for (const Case& c : chosen) {
        ASSERT_EQ(test::run_program(c.config).status, 0) << c.what;
        std::string args = ssh_args();
        EXPECT_EQ(args.find(batch), std::string::npos) << c.what << ": " << args;
        EXPECT_NE(args.find("Chosen=" + std::string(c.what)), std::string::npos) << c.what << ": " << args;
        fs::remove(c.what == std::string("global") ? dir.path() / "home" / ".gitconfig" : dir.path() / "system-gitconfig");
    }
    set("GIT_SSH_COMMAND", "ssh -o Chosen=environment");
    EXPECT_NE(ssh_args().find("Chosen=environment"), std::string::npos);
}

TEST_F(LiteGit, FailureTextsAreRedacted) {
    fs::path repo = make_repo("repo");
    const std::string url = "https://user:token@example.invalid/x.git?key=secret";
    auto local = git_local(repo, {"checkout", url});
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error().find("token"), std::string::npos) << local.error();
    EXPECT_NE(local.error().find("https://***@example.invalid/x.git?***"), std::string::npos) << local.error();
    auto plain_output = git_output(repo, {"checkout", url});
    ASSERT_FALSE(plain_output);
    EXPECT_EQ(plain_output.error().find("token"), std::string::npos) << plain_output.error();
    auto remote = git(repo, {"checkout", url});
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().find("token"), std::string::npos) << remote.error();
    EXPECT_NE(remote.error().find("https://***@example.invalid/x.git?***"), std::string::npos) << remote.error();

    auto missing = git(dir.path() / "missing", {"status"});
    EXPECT_EQ(missing.error(), "git: No such file or directory (os error 2)");
    EXPECT_EQ(git_local(dir.path() / "missing", {"status"}).error(), "git: No such file or directory (os error 2)");
    EXPECT_EQ(git_output(dir.path() / "missing", {"status"}).error(), "Failed to run git: No such file or directory (os error 2)");
}

TEST(LiteGitText, FailureText) {
    std::string ten_lines;
    for (int i = 1; i <= 10; ++i) ten_lines += "line " + std::to_string(i) + "  \n\n   \n";
    const std::string long_line(700, 'x');
    struct Case {
        std::string stderr_text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"\n  \n", ""},
        {ten_lines, "line 5 | line 6 | line 7 | line 8 | line 9 | line 10"},
        {"fatal: unable to access 'https://bob:tok@host/r.git/?a=1'\n", "fatal: unable to access 'https://***@host/r.git/?***'"},
        {"  indented\tstays\x01 \u00a0\n", "  indentedstays"},
        {"a\u0085b\n", "ab"},
        {long_line, std::string(600, 'x') + "…"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_text(c.stderr_text), c.expected) << c.stderr_text;
}

TEST(LiteGitText, RedactUrls) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"no url here", "no url here"},
        {"https://host/path", "https://host/path"},
        {"https://user@host/p", "https://***@host/p"},
        {"https://user:pa@ss@host/p", "https://***@host/p"},
        {"https://host/p?token=1&x=2", "https://host/p?***"},
        {"'https://u:t@host/p?q=1'", "'https://***@host/p?***'"},
        {"'https://u:t@host/p?q=1':", "'https://***@host/p?***"},
        {"\"https://host/?q\"", "\"https://host/?***\""},
        {"see  https://a@b/c\u00a0and\thttps://d?e", "see  https://***@b/c\u00a0and\thttps://d?***"},
        {"git+ssh://u@h/x://v@w?z", "git+ssh://***@h/x://***@w?***"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_urls(c.text), c.expected) << c.text;
    EXPECT_EQ(redact_url("ssh://git:pw@host:22/r"), "ssh://***@host:22/r");
}

TEST(LiteGitText, DisplayPath) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"/Users/me/repo", "/Users/me/repo"},
        {R"(\\?\C:\Users\me)", R"(C:\Users\me)"},
        {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
        {R"(\\server\share)", R"(\\server\share)"},
        {"/tmp/bad\xFFname", "/tmp/bad\xEF\xBF\xBDname"},
    };
    for (const Case& c : cases) EXPECT_EQ(display_path(c.path), c.expected) << c.path;
}

TEST(LiteGitText, RunBranchesAgreeWithGit) {
    struct Case {
        std::string branch;
        std::string id;
        bool expected;
    };
    const Case cases[] = {
        {"feat/L-3-add-login", "L-3", true},
        {"fix/L-12-x", "L-12", true},
        {"chore/L-1-a-b-c", "L-1", true},
        {"docs/L-7-readme", "L-7", true},
        {"refactor/L-2-split", "L-2", true},
        {"test/L-9-more-cases", "L-9", true},
        {"feat/L-3-add-login", "L-4", false},
        {"feat/L-3-add-login", "L-3-add", false},
        {"feature/L-3-add", "L-3", false},
        {"feat/L-03-add", "L-03", false},
        {"feat/L-3-Add", "L-3", false},
        {"feat/L-3-add--login", "L-3", false},
        {"feat/L-3-add-", "L-3", false},
        {"feat/L-3", "L-3", false},
        {"feat/L-3-add\n", "L-3", false},
        {"xfeat/L-3-add", "L-3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_run_branch(c.branch, c.id), c.expected) << c.branch << " " << c.id;
        // A branch the pattern takes is always one git takes too.
        if (c.expected) { EXPECT_EQ(test::run_program({"git", "check-ref-format", "--branch", c.branch}).status, 0) << c.branch; }
    }
}

TEST_F(LiteGit, OwnWorktreesAreRecognised) {
    fs::path repo = make_repo("repo");
    fs::path other = make_repo("other");
    fs::path linked = dir.path() / "linked";
    fs::path foreign = dir.path() / "foreign";
    ASSERT_EQ(plain(repo, {"worktree", "add", "-q", linked.string(), "-b", "side"}).status, 0);
    ASSERT_EQ(plain(other, {"worktree", "add", "-q", foreign.string(), "-b", "side"}).status, 0);

    EXPECT_TRUE(is_repo_or_own_worktree(repo, repo));
    EXPECT_TRUE(is_repo_or_own_worktree(linked, repo));
    EXPECT_FALSE(is_repo_or_own_worktree(foreign, repo));
    EXPECT_FALSE(is_repo_or_own_worktree(other, repo));
    EXPECT_FALSE(is_repo_or_own_worktree(dir.path() / "missing", repo));

    // A ".git" file edited to name the repository's admin folder of another worktree: the
    // admin folder points back elsewhere, so it is not this folder's own.
    fs::path impostor = dir.folder("impostor");
    test::write_file(impostor / ".git", "gitdir: " + (repo / ".git" / "worktrees" / "linked").string() + "\n");
    EXPECT_FALSE(is_repo_or_own_worktree(impostor, repo));
    // A relative gitdir line that still leads home is fine.
    test::write_file(linked / ".git", "gitdir: ../repo/.git/worktrees/linked\n");
    EXPECT_TRUE(is_repo_or_own_worktree(linked, repo));
}

TEST_F(LiteGit, ExcludeFromALinkedWorktreeWritesTheMainRepositoryOnce) {
    fs::path repo = make_repo("repo");
    fs::path linked = dir.path() / "linked";
    ASSERT_EQ(plain(repo, {"worktree", "add", "-q", linked.string(), "-b", "side"}).status, 0);
    test::write_file(repo / ".git" / "info" / "exclude", "# mine\n*.log");
    exclude_worktrees(linked);
    exclude_worktrees(linked);
    exclude_worktrees(repo);
    EXPECT_EQ(test::read_file(repo / ".git" / "info" / "exclude"), "# mine\n*.log\n.qir-worktrees/\n");

    fs::path spaced = make_repo("spaced");
    test::write_file(spaced / ".git" / "info" / "exclude", "  .qir-worktrees/  \n");
    exclude_worktrees(spaced);
    EXPECT_EQ(test::read_file(spaced / ".git" / "info" / "exclude"), "  .qir-worktrees/  \n");
    exclude_worktrees(dir.path() / "missing");  // no repository: nothing happens
}

// A file the line cannot be added to without reading it first is left as it is: a FIFO
// (nothing to read, and no writer would ever come) is neither waited on nor replaced.
TEST_F(LiteGit, AnExcludeThatCannotBeReadIsLeftAsItIs) {
    fs::path repo = make_repo("repo");
    const fs::path exclude = repo / ".git" / "info" / "exclude";
    fs::remove(exclude);
    ASSERT_EQ(::mkfifo(exclude.c_str(), 0600), 0);
    auto done = std::async(std::launch::async, [&] { exclude_worktrees(repo); });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Give the waiting read its writer so that the test ends.
        int writer = ::open(exclude.c_str(), O_WRONLY);
        if (writer >= 0) ::close(writer);
        FAIL() << "the exclude file's FIFO was waited on";
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(exclude)));
}

// The line is added by replacing the file whole: a write that fails part way (at a file-size
// limit below the size of the user's own lines) leaves those lines as they were and no
// temporary file beside them.
TEST_F(LiteGit, AnExcludeWriteThatFailsPartWayKeepsTheUsersLines) {
    fs::path repo = make_repo("repo");
    const fs::path exclude = repo / ".git" / "info" / "exclude";
    std::string mine = "# mine\n";
    for (int i = 0; i < 60; ++i) mine += "build-" + std::to_string(i) + "/\n";
    test::write_file(exclude, mine);
    ASSERT_GT(mine.size(), 512u);
    auto ended = test::in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the child
        struct ::rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 256;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        exclude_worktrees(repo);
        return std::string("ran");
    });
    ASSERT_EQ(ended, "ran");
    EXPECT_EQ(test::read_file(exclude), mine);
    EXPECT_EQ(std::distance(fs::directory_iterator(exclude.parent_path()), fs::directory_iterator()), 1) << "a temporary file was left";
    // Without the limit the line is added after the user's lines.
    exclude_worktrees(repo);
    EXPECT_EQ(test::read_file(exclude), mine + ".qir-worktrees/\n");
}

TEST_F(LiteGit, ResolveCommit) {
    fs::path repo = make_repo("repo");
    auto head = plain(repo, {"rev-parse", "HEAD"}).output;
    head.pop_back();
    EXPECT_EQ(resolve_commit(repo, "HEAD"), head);
    EXPECT_EQ(resolve_commit(repo, "main"), head);
    EXPECT_EQ(resolve_commit(repo, "no-such-branch"), std::nullopt);
    EXPECT_EQ(resolve_commit(dir.path(), "HEAD"), std::nullopt);
}

TEST_F(LiteGit, ToolProbesSeeThroughLinks) {
    fs::path root = dir.folder("probe");
    test::write_file(root / "file", "x");
    fs::create_directories(root / "b");
    fs::create_directories(root / "a");
    fs::create_symlink(root / "file", root / "link-to-file");
    fs::create_symlink(root / "gone", root / "dangling");
    fs::create_directory_symlink(root / "a", root / "c-link");
    setup::ToolProbe probe = setup::system_tool_probe();
    EXPECT_TRUE(probe.is_file(root / "file"));
    EXPECT_TRUE(probe.is_file(root / "link-to-file"));
    EXPECT_FALSE(probe.is_file(root / "dangling"));
    EXPECT_FALSE(probe.is_file(root / "a"));
    EXPECT_EQ(probe.sub_folders(root), (std::vector<fs::path>{root / "a", root / "b", root / "c-link"}));
    EXPECT_TRUE(probe.sub_folders(root / "missing").empty());
    set("QIR_PROBE_VAR", "v\xFF");
    EXPECT_EQ(probe.env_var("QIR_PROBE_VAR"), std::nullopt);
    set("QIR_PROBE_VAR", "value");
    EXPECT_EQ(probe.env_var("QIR_PROBE_VAR"), "value");
}

}  // namespace
}  // namespace qir::kestrum::repo
