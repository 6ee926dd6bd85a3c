// The contract's git policy, the repository checks and the pull before a run, against real
// git and a real `git daemon` on loopback that accepts pushes.
#include "kestrum/kestrum_lite.hpp"

#include "support/git_daemon.hpp"
#include "support/isolated_git.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qir::kestrum_lite {
namespace {

namespace fs = std::filesystem;

// Real git with its configuration in the test's folder and a fixed author.
class LiteGitChecks : public ::testing::Test {
protected:
    test::TempDir dir;
    test::IsolatedGit isolated{dir.path() / "home", dir.path()};

    test::ProgramRun git(const fs::path& repo, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        auto run = test::run_program(args);
        EXPECT_EQ(run.status, 0) << run.errors;
        return run;
    }
    std::string head_of(const fs::path& repo, const std::string& ref) {
        auto out = git(repo, {"rev-parse", ref}).output;
        return out.substr(0, out.find('\n'));
    }
    void commit_file(const fs::path& repo, const std::string& name, const std::string& text) {
        test::write_file(repo / name, text);
        git(repo, {"add", name});
        git(repo, {"commit", "-q", "-m", "change " + name});
    }
    fs::path make_repo(const std::string& name) {
        fs::path repo = dir.folder(name);
        git(repo, {"init", "-q", "-b", "main"});
        commit_file(repo, "README.md", "hello\n");
        return repo;
    }
};

GitSettings settings_for(const std::string& remote, GitPolicy pull = GitPolicy::Ask) {
    return {"github", remote, "main", "ticket-branch", GitPolicy::Never, pull, GitPolicy::Never};
}

// A bare repository served by git daemon, a clone that stands for the user's repository, and a
// second clone that plays another developer pushing to the remote.
class PullBeforeRun : public LiteGitChecks {
protected:
    std::unique_ptr<test::GitDaemon> daemon;
    fs::path repo;
    fs::path other;
    std::string remote;

    void SetUp() override {
        LiteGitChecks::SetUp();
        fs::path served = dir.folder("served");
        fs::path seed = make_repo("seed");
        git(served, {"clone", "-q", "--bare", seed.string(), (served / "owner/r.git").string()});
        daemon = std::make_unique<test::GitDaemon>(served);
        ASSERT_TRUE(daemon->ready());
        remote = daemon->url("owner/r.git");
        git(dir.path(), {"clone", "-q", remote, (dir.path() / "repo").string()});
        git(dir.path(), {"clone", "-q", remote, (dir.path() / "other").string()});
        repo = dir.path() / "repo";
        other = dir.path() / "other";
    }
    std::string push_upstream(const std::string& name) {
        commit_file(other, name, name + "\n");
        git(other, {"push", "-q", "origin", "main"});
        return head_of(other, "HEAD");
    }
};

TEST_F(PullBeforeRun, UpToDateAndAheadMoveNothing) {
    std::string start = head_of(repo, "main");
    auto same = pull_default_branch(repo, settings_for(remote));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(pull_outcome_text(*same), "UpToDate { commit: \"" + start + "\" }");

    commit_file(repo, "local.txt", "mine\n");
    std::string local = head_of(repo, "main");
    auto ahead = pull_default_branch(repo, settings_for(remote));
    ASSERT_TRUE(ahead) << ahead.error();
    EXPECT_EQ(ahead->kind, PullOutcome::Kind::Ahead);
    EXPECT_EQ(ahead->commit, local);
    EXPECT_EQ(head_of(repo, "main"), local);
}

TEST_F(PullBeforeRun, CheckedOutBranchMovesWithTheWorkingTree) {
    std::string from = head_of(repo, "main");
    std::string to = push_upstream("new.txt");
    test::write_file(repo / "scratch.txt", "untracked files do not count\n");
    auto pulled = pull_default_branch(repo, settings_for(remote));
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pull_outcome_text(*pulled), "FastForwarded { from: \"" + from + "\", to: \"" + to + "\" }");
    EXPECT_EQ(head_of(repo, "HEAD"), to);
    EXPECT_TRUE(fs::exists(repo / "new.txt"));
    EXPECT_TRUE(fs::exists(repo / "scratch.txt"));
    EXPECT_EQ(head_of(repo, "refs/remotes/origin/main"), from) << "remote-tracking refs stay as they were";
}

TEST_F(PullBeforeRun, BranchNotCheckedOutMovesByUpdateRefWithItsReflogLine) {
    git(repo, {"checkout", "-q", "-b", "elsewhere"});
    std::string to = push_upstream("new.txt");
    auto pulled = pull_default_branch(repo, settings_for(remote));
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(pulled->kind, PullOutcome::Kind::FastForwarded);
    EXPECT_EQ(head_of(repo, "main"), to);
    EXPECT_FALSE(fs::exists(repo / "new.txt")) << "the checked-out branch is untouched";
    EXPECT_NE(git(repo, {"reflog", "show", "main"}).output.find("kestrum lite: fast-forward to the remote"), std::string::npos);
}

TEST_F(PullBeforeRun, RefusalsLeaveTheBranchWhereItWas) {
    std::string start = head_of(repo, "main");
    push_upstream("new.txt");

    test::write_file(repo / "README.md", "edited\n");
    auto dirty = pull_default_branch(repo, settings_for(remote));
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error(), "the main folder has uncommitted changes; QIR pulls only into a clean checkout. Commit or stash them, then start again.");
    git(repo, {"checkout", "-q", "--", "README.md"});

    git(repo, {"checkout", "-q", "-b", "elsewhere"});
    fs::path linked = dir.path() / "linked";
    git(repo, {"worktree", "add", "-q", linked.string(), "main"});
    auto elsewhere = pull_default_branch(repo, settings_for(remote));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "main is checked out in another worktree (" + fs::canonical(linked).string() + "); QIR does not move it there.");
    git(repo, {"worktree", "remove", "--force", linked.string()});
    git(repo, {"checkout", "-q", "main"});

    commit_file(repo, "local.txt", "mine\n");
    std::string local = head_of(repo, "main");
    auto diverged = pull_default_branch(repo, settings_for(remote));
    ASSERT_FALSE(diverged);
    EXPECT_EQ(diverged.error(),
              "your local main and the remote's main have diverged; QIR only fast-forwards and never merges. Reconcile them yourself, then "
              "start again.");
    EXPECT_EQ(head_of(repo, "main"), local);
    EXPECT_NE(local, start);
}

TEST_F(PullBeforeRun, ARemoteNamedLikeTheContractsRemoteIsRefused) {
    const std::string shadowed =
        "this repository defines a git remote named exactly like the remote in project.yml, which git would use instead of that address; "
        "QIR does not push or pull with it. Remove or rename that remote, then try again.";
    auto by_name = pull_default_branch(repo, settings_for("origin"));
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error(), shadowed);
    test::write_file(repo / ".git/remotes/legacy", "URL: " + remote + "\n");
    EXPECT_EQ(check_remote_not_shadowed(repo, "legacy"), shadowed);
    EXPECT_EQ(check_remote_not_shadowed(repo, remote), std::nullopt);
}

TEST_F(PullBeforeRun, NeverAndNoneSkipWithoutTouchingGit) {
    auto never = pull_default_branch(repo, settings_for(remote, GitPolicy::Never));
    ASSERT_TRUE(never);
    EXPECT_EQ(pull_outcome_text(*never), "Skipped { why: \"pull is never for this project\" }");
    GitSettings none = settings_for(remote);
    none.hosting = "none";
    EXPECT_EQ(pull_outcome_text(*pull_default_branch(repo, none)), "Skipped { why: \"git hosting is none\" }");
}

TEST_F(LiteGitChecks, LocalConfigAllowList) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        std::optional<std::string> refused;  // the names the refusal lists
    };
    const std::string tail =
        ", which QIR does not allow on a push, pull or request (only identity, branch, remote url/fetch and similar settings may live "
        "there; a repo file can be written by anything that ran in it). Move those settings to your global git config (or remove them), "
        "then try again.";
    const Case cases[] = {
        {{{"remote.origin.url", "https://example.com/r.git"}, {"core.hooksPath", ".githooks"}, {"branch.main.merge", "refs/heads/main"},
          {"user.email", "a@b.invalid"}, {"filter.lfs.process", "git-lfs filter-process"}, {"filter.lfs.clean", "git-lfs clean -- %f"}},
         std::nullopt},
        {{{"core.sshCommand", "ssh -i key"}}, "core.sshcommand"},
        {{{"url.https://evil.example/.insteadOf", "https://example.com/"}}, "url.https://evil.example/.insteadof"},
        {{{"filter.lfs.process", "/tmp/not-lfs filter-process"}}, "filter.lfs.process"},
        {{{"credential.helper", "store"}, {"alias.a", "log"}, {"alias.b", "log"}, {"alias.c", "log"}, {"alias.d", "log"}, {"alias.e", "log"},
          {"alias.f", "log"}, {"alias.g", "log"}, {"alias.h", "log"}, {"alias.i", "log"}},
         "credential.helper, alias.a, alias.b, alias.c, alias.d, alias.e, alias.f, alias.g and 2 more"},
    };
    int n = 0;
    for (const Case& c : cases) {
        fs::path repo = make_repo("config-" + std::to_string(n++));
        for (const auto& [name, value] : c.set) git(repo, {"config", "--local", name, value});
        auto refusal = check_local_config(repo);
        if (!c.refused) EXPECT_EQ(refusal, std::nullopt) << *refusal;
        else EXPECT_EQ(refusal, "this repository's own .git/config sets " + *c.refused + tail);
    }
}

TEST(LiteGitView, PolicyTable) {
    struct Case {
        GitSettings settings;
        std::string remote, label;
        GitPolicy pull, push, pr;
        std::optional<std::string> note;
    };
    const std::string url = "git@example.com:o/r.git";
    const std::string secret = "https://user:pw@example.com/o/r.git";
    const Case cases[] = {
        {{"github", url, "main", "default-branch", GitPolicy::Auto, GitPolicy::Ask, GitPolicy::Auto}, url, "", GitPolicy::Ask, GitPolicy::Never,
         GitPolicy::Never, "pushing needs branch_policy: ticket-branch (QIR never pushes the default branch)"},
        {{"other", url, "main", "ticket-branch", GitPolicy::Ask, GitPolicy::Never, GitPolicy::Auto}, url, "", GitPolicy::Never, GitPolicy::Ask,
         GitPolicy::Never, "requests need GitHub or GitLab hosting"},
        {{"gitlab", url, "main", "ticket-branch", GitPolicy::Never, GitPolicy::Never, GitPolicy::Ask}, url, "", GitPolicy::Never,
         GitPolicy::Never, GitPolicy::Never, "requests need pushing to be on"},
        {{"gitlab", url, "main", "ticket-branch", GitPolicy::Ask, GitPolicy::Never, GitPolicy::Ask}, url, "merge request", GitPolicy::Never,
         GitPolicy::Ask, GitPolicy::Ask, std::nullopt},
        {{"github", url, "main", "ticket-branch", GitPolicy::Auto, GitPolicy::Auto, GitPolicy::Auto}, url, "pull request", GitPolicy::Auto,
         GitPolicy::Auto, GitPolicy::Auto, std::nullopt},
        {{"github", secret, "main", "ticket-branch", GitPolicy::Ask, GitPolicy::Ask, GitPolicy::Ask}, "refused", "", GitPolicy::Never,
         GitPolicy::Never, GitPolicy::Never, *check_git_remote(secret)},
        {{"none", url, "main", "ticket-branch", GitPolicy::Auto, GitPolicy::Auto, GitPolicy::Auto}, url, "", GitPolicy::Never, GitPolicy::Never,
         GitPolicy::Never, std::nullopt},
        {{"github", "", "main", "ticket-branch", GitPolicy::Never, GitPolicy::Ask, GitPolicy::Never}, "", "", GitPolicy::Never, GitPolicy::Never,
         GitPolicy::Never, std::nullopt},
    };
    for (const Case& c : cases) {
        GitView view = git_view(c.settings);
        SCOPED_TRACE(c.settings.hosting + " " + c.settings.remote);
        EXPECT_EQ(view.remote, c.remote);
        EXPECT_EQ(view.request_label, c.label);
        EXPECT_EQ(view.pull, c.pull);
        EXPECT_EQ(view.push, c.push);
        EXPECT_EQ(view.pr, c.pr);
        EXPECT_EQ(view.note, c.note);
    }
}

TEST(LiteGitView, RemoteChecks) {
    struct Case {
        std::string remote;
        std::optional<std::string> refusal;
    };
    const std::string not_plain = "the remote in project.yml is not a plain git address";
    const Case cases[] = {
        {"git@github.com:o/r.git", std::nullopt},
        {"  ", "no git remote is recorded in project.yml"},
        {"ext::sh -c evil", not_plain},
        {"ext::evil/path", not_plain},
        {"https://example.com/o r.git", not_plain},
        {"--upload-pack=evil", not_plain},
        {"HTTP://example.com/o/r.git",
         "the remote in project.yml is plain http, which would send your git sign-in unencrypted; QIR uses only https or ssh remotes for "
         "push, pull and requests."},
        {"https://token@example.com/o/r.git", *check_git_remote("https://user:pw@example.com/o/r.git")},
    };
    for (const Case& c : cases) EXPECT_EQ(check_git_remote(c.remote), c.refusal) << c.remote;
    EXPECT_TRUE(check_git_remote("https://token@example.com/o/r.git")->starts_with("the remote in project.yml carries a password or token"));
}

}  // namespace
}  // namespace qir::kestrum_lite
