// The contract's git policy, the repository checks, the pull before a run and the push of a
// run's commit, against real git and a real `git daemon` on loopback that accepts pushes; the
// request through stand-ins for gh and glab that record their arguments and environment.

#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/push.hpp"
#include "kestrum/lite/records.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/git_daemon.hpp"
#include "support/isolated_git.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

namespace qir::kestrum::lite {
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

// A monitor program named by the repository is refused before the status call that would
// read the work tree, and never runs.
TEST_F(PullBeforeRun, TheRepositorysSettingsAreJudgedBeforeItsWorkTreeIsRead) {
    std::string start = head_of(repo, "main");
    push_upstream("new.txt");
    fs::path marker = dir.path() / "monitor-ran";
    test::write_script(dir.path() / "monitor", "touch '" + marker.string() + "'\nexit 1\n");
    git(repo, {"config", "core.fsmonitor", (dir.path() / "monitor").string()});
    test::write_file(repo / "README.md", "edited\n");

    auto refused = pull_default_branch(repo, settings_for(remote));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("this repository's own .git/config sets core.fsmonitor, which")) << refused.error();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(head_of(repo, "main"), start);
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

// ---- pushing a run's commit and opening its request ----

class KestrumLitePush : public ::testing::Test {
public:
    test::TempDir dir;
    test::IsolatedGit isolated{dir.path() / "home", dir.path()};
    std::unique_ptr<test::GitDaemon> daemon;
    fs::path repo;
    fs::path other;
    std::string remote;
    GitSettings settings;
    RunRecord record;

    test::ProgramRun git(const fs::path& folder, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", folder.string()});
        auto run = test::run_program(args);
        EXPECT_EQ(run.status, 0) << run.errors;
        return run;
    }
    std::string head_of(const fs::path& folder, const std::string& ref) {
        auto out = git(folder, {"rev-parse", ref}).output;
        return out.substr(0, out.find('\n'));
    }
    void commit_file(const fs::path& folder, const std::string& name, const std::string& text) {
        test::write_file(folder / name, text);
        git(folder, {"add", name});
        git(folder, {"commit", "-q", "-m", "change " + name});
    }
    void SetUp() override {
        fs::path served = dir.folder("served");
        fs::path seed = dir.folder("seed");
        git(seed, {"init", "-q", "-b", "main"});
        commit_file(seed, "README.md", "hello\n");
        git(served, {"clone", "-q", "--bare", seed.string(), (served / "owner/r.git").string()});
        daemon = std::make_unique<test::GitDaemon>(served);
        ASSERT_TRUE(daemon->ready());
        remote = daemon->url("owner/r.git");
        repo = dir.path() / "repo";
        other = dir.path() / "other";
        git(dir.path(), {"clone", "-q", remote, repo.string()});
        git(dir.path(), {"clone", "-q", remote, other.string()});
        git(repo, {"checkout", "-q", "-b", "feat/L-1-add-login"});
        commit_file(repo, "login.txt", "login\n");
        git(repo, {"checkout", "-q", "main"});
        settings = GitSettings{"github", remote, "main", "ticket-branch", GitPolicy::Ask, GitPolicy::Never, GitPolicy::Ask};
        record = RunRecord{.run_id = repo::display_path(repo) + "#L-1", .workspace = repo::display_path(repo), .id = "L-1",
                           .title = "Add login", .branch = "feat/L-1-add-login", .commit = head_of(repo, "feat/L-1-add-login"),
                           .committed_at = "2026-12-18T10:00:00+00:00"};
    }
    std::string remote_branch() {
        auto listed = test::run_program({"git", "ls-remote", remote, "refs/heads/feat/L-1-add-login"});
        return listed.output.substr(0, listed.output.find('\t'));
    }
};

TEST_F(KestrumLitePush, PushesTheRecordedCommitWithoutHooks) {
    // A pre-push hook through core.hooksPath, locally and globally, never runs.
    fs::path marker = dir.path() / "hook-ran";
    for (const fs::path& hooks : {dir.path() / "local-hooks", dir.path() / "global-hooks"}) {
        test::write_file(hooks / "pre-push", "#!/bin/sh\ntouch " + marker.string() + "\n");
        fs::permissions(hooks / "pre-push", fs::perms::owner_all);
    }
    git(repo, {"config", "core.hooksPath", (dir.path() / "local-hooks").string()});
    test::write_file(dir.path() / "home/.gitconfig", "[core]\n\thooksPath = " + (dir.path() / "global-hooks").string() + "\n");

    auto pushed = push_branch(repo, settings, record);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->commit, record.commit);
    EXPECT_EQ(pushed->branch, "feat/L-1-add-login");
    EXPECT_EQ(remote_branch(), record.commit);
    EXPECT_FALSE(fs::exists(marker)) << "no hook ran";
    EXPECT_TRUE(push_branch(repo, settings, record)) << "pushing again is a no-op";
    // The local branch moved on after the commit: only the recorded commit is ever pushed.
    git(repo, {"checkout", "-q", "feat/L-1-add-login"});
    commit_file(repo, "more.txt", "more\n");
    EXPECT_EQ(*check_push(repo, settings, record),
              "feat/L-1-add-login moved since the run committed it (or is gone); QIR pushes only the commit it made.");
    EXPECT_EQ(remote_branch(), record.commit);
}

TEST_F(KestrumLitePush, Refusals) {
    const struct {
        std::string name;
        std::function<void(KestrumLitePush&, RunRecord&, GitSettings&)> setup;
        std::string refusal;
    } cases[] = {
        {"push never", [](auto&, RunRecord&, GitSettings& s) { s.push = s.pr = GitPolicy::Never; },
         "pushing is off for this project (environment.git push: never, or hosting none)"},
        {"push never with requests on", [](auto&, RunRecord&, GitSettings& s) { s.push = GitPolicy::Never; }, "requests need pushing to be on"},
        {"another folder", [](auto&, RunRecord& r, GitSettings&) { r.workspace = "/elsewhere"; }, "this run belongs to another project folder"},
        {"the default branch", [](auto&, RunRecord& r, GitSettings&) { r.branch = "refs/heads/main"; }, "QIR never pushes the default branch main"},
        {"another run's branch", [](auto&, RunRecord& r, GitSettings&) { r.id = "L-2"; }, "feat/L-1-add-login is not a Kestrum Lite run branch for L-2"},
        {"an amended commit",
         [](auto& self, RunRecord&, GitSettings&) {
             self.git(self.repo, {"checkout", "-q", "feat/L-1-add-login"});
             self.git(self.repo, {"commit", "-q", "--amend", "-m", "amended"});
         },
         "feat/L-1-add-login moved since the run committed it (or is gone); QIR pushes only the commit it made."},
        {"Git LFS",
         [](auto& self, RunRecord& r, GitSettings&) {
             self.git(self.repo, {"checkout", "-q", "feat/L-1-add-login"});
             self.commit_file(self.repo, ".gitattributes", "*.psd filter=lfs diff=lfs merge=lfs -text\n");
             r.commit = self.head_of(self.repo, "HEAD");
         },
         "this repository stores files with Git LFS, and QIR pushes with git hooks off, so the LFS files would not upload. Push this branch yourself "
         "(git push), then open the request here."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord r = record;
        GitSettings s = settings;
        c.setup(*this, r, s);
        auto pushed = push_branch(repo, s, r);
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error(), c.refusal);
        EXPECT_EQ(remote_branch(), "") << "nothing reached the remote";
        git(repo, {"checkout", "-q", "main"});
        git(repo, {"branch", "-f", "feat/L-1-add-login", record.commit});
    }
    // A .gitattributes without the lfs filter is no refusal.
    git(repo, {"checkout", "-q", "feat/L-1-add-login"});
    commit_file(repo, ".gitattributes", "*.txt text eol=lf\n");
    record.commit = head_of(repo, "HEAD");
    EXPECT_EQ(check_push(repo, settings, record), std::nullopt);
}

TEST_F(KestrumLitePush, OtherCommitsOnTheRemoteAreNeverOverwritten) {
    git(other, {"checkout", "-q", "-b", "feat/L-1-add-login"});
    commit_file(other, "theirs.txt", "theirs\n");
    git(other, {"push", "-q", "origin", "feat/L-1-add-login"});
    const std::string theirs = remote_branch();
    auto pushed = push_branch(repo, settings, record);
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().starts_with("the remote refused the push: feat/L-1-add-login already has other commits there, and QIR never "
                                           "force-pushes. ("))
        << pushed.error();
    EXPECT_EQ(remote_branch(), theirs);
    EXPECT_EQ(head_of(repo, "feat/L-1-add-login"), record.commit);
}

TEST(KestrumLiteRequestText, RemotesAndArguments) {
    const struct {
        std::string remote;
        std::optional<repo::RemoteRepo> repo;
        std::string gh_repo;
    } cases[] = {
        {"git@github.com:owner/repo.git", repo::RemoteRepo{"github.com", "owner/repo"}, "--repo=owner/repo"},
        {"ssh://git@ghe.example.com:2222/team/app.git", repo::RemoteRepo{"ghe.example.com", "team/app"}, "--repo=ghe.example.com/team/app"},
        {"https://GHE.example.com:8443/team/app/", repo::RemoteRepo{"ghe.example.com:8443", "team/app"}, "--repo=ghe.example.com:8443/team/app"},
        {"https://gitlab.com/group/sub/name.git", repo::RemoteRepo{"gitlab.com", "group/sub/name"}, "--repo=gitlab.com/group/sub/name"},
        {"git@github.com:repo.git", std::nullopt, ""},
        {"git@github.com:owner/.hidden", std::nullopt, ""},
        {"https://github.com/owner/../x", std::nullopt, ""},
        {"https://exa_mple.com/a/b", std::nullopt, ""},
    };
    GitSettings github{"github", "", "main", "ticket-branch", GitPolicy::Ask, GitPolicy::Never, GitPolicy::Ask};
    RunRecord record{.run_id = "/r#L-4", .workspace = "/r", .id = "L-4", .title = std::string(250, 't') + "\tx", .branch = "feat/L-4-x",
                     .commit = "abc", .committed_at = ""};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        auto repo = repo::parse_remote_repo(c.remote);
        EXPECT_EQ(repo, c.repo);
        if (!repo) continue;
        auto args = request_arguments(github, *repo, record, "docs/evidence");
        EXPECT_EQ(args[2], c.gh_repo);
    }
    auto args = request_arguments(github, {"github.com", "o/r"}, record, "docs/evidence");
    EXPECT_EQ(args, (std::vector<std::string>{"pr", "create", "--repo=o/r", "--base=main", "--head=feat/L-4-x",
                                              "--title=L-4 " + std::string(196, 't'),
                                              "--body=Kestrum Lite run L-4: every acceptance criterion PASS, reviewed and verified.\n\nEvidence: "
                                              "docs/evidence/L-4/SUMMARY.md\nCommit: abc\n\nOpened by QIR. QIR never merges: a person reviews and "
                                              "merges this request."}));
    GitSettings gitlab = github;
    gitlab.hosting = "gitlab";
    args = request_arguments(gitlab, {"gitlab.example.com", "g/s/n"}, record, "ev");
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"mr", "create", "--repo=https://gitlab.example.com/g/s/n", "--source-branch=feat/L-4-x", "--target-branch=main"}));
    EXPECT_EQ(args.back(), "--yes");
}

TEST(KestrumLiteRequestText, Links) {
    const struct {
        std::string text;
        std::optional<std::string> link;
    } cases[] = {
        {"https://github.com/o/r/pull/7\n", "https://github.com/o/r/pull/7"},
        {"Created <https://github.com/o/r/pull/8>, done", "https://github.com/o/r/pull/8"},
        {"(https://GitHub.com/o/r/pull/9),", "https://GitHub.com/o/r/pull/9"},
        {"https://github.com/o/r/pull/10.", "https://github.com/o/r/pull/10."},
        {"https://user@github.com/o/r/pull/1 http://github.com/o/r/pull/2 https://gitlab.com/x/y", std::nullopt},
        {"https://github.com/o/r/pull/ü", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(repo::find_request_link(c.text, "github.com"), c.link);
    }
}

// The record of a run that was pushed, and a stand-in hosting tool that records its call.
class KestrumLiteRequest : public KestrumLitePush {
protected:
    fs::path calls = dir.folder("calls");

    void SetUp() override {
        KestrumLitePush::SetUp();
        ASSERT_TRUE(push_branch(repo, settings, record));
        record.pushed = record.commit;
        record.pushed_remote = remote;
    }
    // A tool at bin/<name> that records its arguments (one per line) and environment, prints
    // `out` and `err`, and exits with `code`.
    fs::path tool(const std::string& name, const std::string& out, const std::string& err, int code, const std::string& extra = "") {
        fs::path program = dir.folder("bin") / name;
        test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (calls / "args").string() + "\nenv > " +
                                      (calls / "env").string() + "\necho $$ > " + (calls / "pid").string() + "\n" + extra + "printf '%s\\n' '" + out +
                                      "'\nprintf '%s\\n' '" + err + "' >&2\nexit " + std::to_string(code) + "\n");
        fs::permissions(program, fs::perms::owner_all);
        return program;
    }
};

TEST_F(KestrumLiteRequest, OpensThroughTheToolWithoutTokens) {
    test::EnvOverride token("GH_TOKEN", "secret-token-value");
    test::EnvOverride host("GH_HOST", "evil.example.com");
    const struct {
        std::string name;
        std::string out, err;
        int code;
        Result<std::string> expected;
    } cases[] = {
        {"a link on standard output", "https://127.0.0.1/owner/r/pull/7", "", 0, std::string("https://127.0.0.1/owner/r/pull/7")},
        {"a link in angle brackets", "Created <https://127.0.0.1/owner/r/pull/8>", "", 0, std::string("https://127.0.0.1/owner/r/pull/8")},
        {"already exists", "", "a pull request for branch already exists: https://127.0.0.1/owner/r/pull/3", 1,
         std::string("https://127.0.0.1/owner/r/pull/3")},
        {"no link", "done", "", 0, fail(std::string("gh did not print the request link: done"))},
        {"refused", "", "HTTP 422: Validation Failed", 1, fail(std::string("gh could not open the request: HTTP 422: Validation Failed"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = open_request(repo, settings, record, tool("gh", c.out, c.err, c.code), "docs/evidence");
        EXPECT_EQ(opened, c.expected);
    }
    std::string args = test::read_file(calls / "args");
    EXPECT_TRUE(args.starts_with("pr\ncreate\n--repo=127.0.0.1/owner/r\n--base=main\n--head=feat/L-1-add-login\n--title=L-1 Add login\n")) << args;
    std::string env = test::read_file(calls / "env");
    EXPECT_EQ(env.find("secret-token-value"), std::string::npos) << "the tool never sees the token";
    EXPECT_EQ(env.find("GH_HOST="), std::string::npos);
    EXPECT_NE(env.find("GH_PROMPT_DISABLED=1\n"), std::string::npos);
    EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos);

    GitSettings gitlab = settings;
    gitlab.hosting = "gitlab";
    EXPECT_EQ(open_request(repo, gitlab, record, tool("glab", "https://127.0.0.1/owner/r/-/merge_requests/2", "", 0), "docs/evidence"),
              std::string("https://127.0.0.1/owner/r/-/merge_requests/2"));
    EXPECT_TRUE(test::read_file(calls / "args").starts_with("mr\ncreate\n--repo=https://127.0.0.1/owner/r\n--source-branch=feat/L-1-add-login\n"));
}

TEST_F(KestrumLiteRequest, Refusals) {
    fs::path gh = tool("gh", "https://127.0.0.1/owner/r/pull/1", "", 0);
    RunRecord unpushed = record;
    unpushed.pushed.reset();
    EXPECT_EQ(open_request(repo, settings, unpushed, gh, "ev").error(), "push feat/L-1-add-login first: a request opens only for a branch QIR pushed.");
    RunRecord elsewhere = record;
    elsewhere.pushed_remote = "git@example.com:o/r.git";
    EXPECT_EQ(open_request(repo, settings, elsewhere, gh, "ev").error(),
              "feat/L-1-add-login was pushed to another remote than the one project.yml names now; push it again first.");
    // The branch on the remote moved after the push.
    git(other, {"fetch", "-q", "origin", "feat/L-1-add-login"});
    git(other, {"checkout", "-q", "-b", "feat/L-1-add-login", "FETCH_HEAD"});
    commit_file(other, "theirs.txt", "theirs\n");
    git(other, {"push", "-q", "origin", "feat/L-1-add-login"});
    EXPECT_EQ(open_request(repo, settings, record, gh, "ev").error(),
              "feat/L-1-add-login on the remote is not the commit QIR pushed (it moved or is gone); push it again first.");
    EXPECT_FALSE(fs::exists(calls / "args")) << "the tool never ran";
}

TEST_F(KestrumLiteRequest, AHangingToolIsEndedWithItsGroup) {
    fs::path gh = tool("gh", "", "", 0, "sleep 1000 &\necho $! > " + (calls / "child").string() + "\nwait\n");
    auto opened = open_request(repo, settings, record, gh, "ev", std::chrono::seconds(1));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "gh: timed out after 1 s");
    int pid = std::stoi(test::read_file(calls / "pid"));
    int child = std::stoi(test::read_file(calls / "child"));
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pid) && !test::process_alive(child); }));
}

}  // namespace
}  // namespace qir::kestrum::lite
