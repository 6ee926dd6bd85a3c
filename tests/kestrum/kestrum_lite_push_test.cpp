// Pushing a run's commit to a real `git daemon` on loopback, and opening its request with
// stand-ins for gh and glab that record their arguments and environment.
#include "kestrum/kestrum_lite.hpp"

#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/git_daemon.hpp"
#include "support/isolated_git.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

namespace qir::kestrum_lite {
namespace {

namespace fs = std::filesystem;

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
        record = RunRecord{.run_id = lite_git::display_path(repo) + "#L-1", .workspace = lite_git::display_path(repo), .id = "L-1",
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
        {"push never", [](auto&, RunRecord&, GitSettings& s) { s.push = GitPolicy::Never; },
         "pushing is off for this project (environment.git push: never, or hosting none)"},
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
        std::optional<lite_git::RemoteRepo> repo;
        std::string gh_repo;
    } cases[] = {
        {"git@github.com:owner/repo.git", lite_git::RemoteRepo{"github.com", "owner/repo"}, "--repo=owner/repo"},
        {"ssh://git@ghe.example.com:2222/team/app.git", lite_git::RemoteRepo{"ghe.example.com", "team/app"}, "--repo=ghe.example.com/team/app"},
        {"https://GHE.example.com:8443/team/app/", lite_git::RemoteRepo{"ghe.example.com:8443", "team/app"}, "--repo=ghe.example.com:8443/team/app"},
        {"https://gitlab.com/group/sub/name.git", lite_git::RemoteRepo{"gitlab.com", "group/sub/name"}, "--repo=gitlab.com/group/sub/name"},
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
        auto repo = lite_git::parse_remote_repo(c.remote);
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
        EXPECT_EQ(lite_git::find_request_link(c.text, "github.com"), c.link);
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
}  // namespace qir::kestrum_lite
