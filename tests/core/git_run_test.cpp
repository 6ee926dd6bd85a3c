// The runner of git in folders we do not own, against real git and a repository whose own
// settings name a program for every way git has of starting one, and one whose work tree is
// moved to a folder outside.
#include "core/git_run.hpp"

#include "support/isolated_git.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qir::git_run {
namespace {

namespace fs = std::filesystem;

class GitRun : public ::testing::Test {
protected:
    test::TempDir dir;
    test::IsolatedGit isolated{dir.path() / "home", dir.path()};
    fs::path markers = dir.folder("markers");

    void plain(const fs::path& repo, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        auto run = test::run_program(args);
        ASSERT_EQ(run.status, 0) << run.errors;
    }
    // A program that leaves a marker named `name`, then passes its input through (a filter) or fails.
    std::string recorder(const std::string& name, const std::string& then = "exit 1") {
        fs::path script = dir.path() / "programs" / name;
        test::write_script(script, "touch '" + (markers / name).string() + "'\n" + then + "\n");
        return script.string();
    }
    std::vector<std::string> left() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(markers)) names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    // One commit of a text file under every driver, then settings that name a program for each
    // way git starts one: filter drivers (one whose name holds "=", one set by an included
    // file), the monitor, hooks in both places, diff drivers and the external diff, signing,
    // the pager, and every program of a transport.
    fs::path hostile_repo() {
        fs::path repo = dir.folder("hostile");
        plain(repo, {"init", "-q", "-b", "main"});
        test::write_file(repo / ".gitattributes", "*.txt filter=evil diff=evil\n*.eq filter=a=b\n*.inc filter=inc\n");
        for (const char* file : {"a.txt", "b.eq", "c.inc"}) test::write_file(repo / file, std::string(file) + "\n");
        plain(repo, {"add", "."});
        plain(repo, {"commit", "-q", "-m", "first"});
        for (const char* file : {"a.txt", "b.eq", "c.inc"}) test::write_file(repo / file, std::string(file) + " changed\n");

        fs::path hooks = dir.folder("hooks");
        for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "reference-transaction", "pre-push"}) {
            test::write_script(hooks / hook, "touch '" + (markers / ("hook-" + std::string(hook))).string() + "'\n");
            test::write_script(repo / ".git" / "hooks" / hook, "touch '" + (markers / ("own-hook-" + std::string(hook))).string() + "'\n");
        }
        test::write_file(dir.path() / "included", "[filter \"inc\"]\n\tclean = " + recorder("included-clean") + "\n");
        const std::pair<std::string, std::string> settings[] = {
            {"filter.evil.clean", recorder("clean", "cat")},
            {"filter.evil.smudge", recorder("smudge", "cat")},
            {"filter.evil.required", "true"},
            {"filter.a=b.clean", recorder("equals-clean", "cat")},
            {"include.path", (dir.path() / "included").string()},
            {"core.fsmonitor", recorder("fsmonitor")},
            {"core.hooksPath", hooks.string()},
            {"diff.evil.textconv", recorder("textconv", "cat")},
            {"diff.evil.command", recorder("diff-command", "exit 0")},
            {"diff.external", recorder("external", "exit 0")},
            {"commit.gpgSign", "true"},
            {"gpg.program", recorder("gpg")},
            {"core.pager", recorder("pager", "cat")},
            {"core.sshCommand", recorder("ssh")},
            {"core.gitProxy", recorder("proxy")},
            {"credential.helper", "!" + recorder("credential")},
            {"remote.origin.url", "ssh://git@example.invalid/r.git"},
            {"remote.origin.uploadpack", recorder("uploadpack")},
            {"remote.origin.receivepack", recorder("receivepack")},
            {"remote.near.url", "git://example.invalid/r.git"},
            {"remote.file.url", "file://" + (dir.path() / "elsewhere.git").string()},
            {"remote.file.uploadpack", recorder("file-uploadpack")},
            {"protocol.file.allow", "always"},
        };
        for (const auto& [name, value] : settings) plain(repo, {"config", name, value});
        plain(dir.path(), {"init", "-q", "--bare", (dir.path() / "elsewhere.git").string()});
        return repo;
    }
};

TEST_F(GitRun, NoProgramTheRepositoryNamesEverStarts) {
    fs::path repo = hostile_repo();
    // A commit carrying a signature, made by hand: checking it would start the signing program.
    auto head = test::run_program({"git", "-C", repo.string(), "rev-parse", "HEAD", "HEAD^{tree}"}).output;
    test::write_file(dir.path() / "signed", "tree " + head.substr(41, 40) + "\nparent " + head.substr(0, 40) +
                                                "\nauthor T <t@example.invalid> 1700000000 +0000\ncommitter T <t@example.invalid> "
                                                "1700000000 +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n "
                                                "-----END PGP SIGNATURE-----\n\nsigned\n");
    std::string signed_commit =
        test::run_program({"git", "-C", repo.string(), "hash-object", "-t", "commit", "-w", (dir.path() / "signed").string()}).output.substr(0, 40);

    // Plain git does start them, so their silence below means something.
    test::run_program({"git", "-C", repo.string(), "log", "-1", "--show-signature", signed_commit});
    test::run_program({"git", "-C", repo.string(), "status"});
    test::run_program({"git", "-C", repo.string(), "diff"});
    test::run_program({"git", "-C", repo.string(), "fetch", "file"});
    for (const char* marker : {"gpg", "clean", "equals-clean", "included-clean", "fsmonitor", "diff-command", "external", "file-uploadpack"})
        EXPECT_TRUE(fs::exists(markers / marker)) << marker << " did not run through plain git: the fixture proves nothing";
    fs::remove_all(markers);
    fs::create_directories(markers);

    fs::path worktree = dir.path() / "task-worktree";
    const std::vector<std::string> calls[] = {
        {"status", "--porcelain"},
        {"diff"},
        {"diff", "HEAD"},
        {"log", "-p", "-1"},
        {"log", "-1", "--format=%H %G?", signed_commit},
        {"log", "-1", "--show-signature", signed_commit},
        {"show", "HEAD"},
        {"add", "a.txt", "b.eq", "c.inc"},
        {"commit", "-q", "-m", "signed"},  // fails: the signing program is gone
        {"-c", "commit.gpgSign=false", "commit", "-q", "-m", "second"},
        {"checkout", "-q", "HEAD~1", "--", "a.txt"},
        {"worktree", "add", "-q", worktree.string(), "-b", "task"},
        {"--git-dir=" + (repo / ".git").string(), "--work-tree=" + worktree.string(), "status", "--porcelain"},
        {"worktree", "remove", "--force", worktree.string()},
        {"fetch", "origin"},
        {"fetch", "file"},
        {"ls-remote", "near"},
        {"push", "origin", "main"},
    };
    for (const auto& args : calls) {
        std::string call;
        for (const std::string& arg : args) call += " " + arg;
        auto ran = run(repo, args);
        ASSERT_TRUE(ran) << call << ": " << ran.error();
        EXPECT_EQ(left(), std::vector<std::string>{}) << "after git" << call;
    }
    // The work was done all the same, with the contents unfiltered.
    auto log = run(repo, {"log", "--format=%s"});
    ASSERT_TRUE(log);
    EXPECT_EQ(log->stdout_text, "second\nfirst\n");
    EXPECT_EQ(test::read_file(repo / "a.txt"), "a.txt\n");
}

TEST_F(GitRun, ARemoteCallIsRefusedWithTheKeysThatWouldRedirectIt) {
    fs::path repo = hostile_repo();
    for (const char* args : {"ls-remote", "fetch"}) {
        auto ran = run(repo, {args, "origin"}, {.reach = Reach::Remote});
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_FALSE(ran->success);
        EXPECT_TRUE(ran->stderr_text.starts_with("this repository's own .git/config sets core.fsmonitor, core.pager, core.sshcommand, "
                                                 "core.gitproxy, filter.evil.clean, filter.evil.smudge, filter.evil.required, "
                                                 "filter.a=b.clean and 12 more, which QIR does not allow on a push, pull or request"))
            << ran->stderr_text;
    }
    EXPECT_EQ(left(), std::vector<std::string>{});

    fs::path clean = dir.folder("clean");
    plain(clean, {"init", "-q", "-b", "main"});
    plain(clean, {"config", "remote.origin.url", "https://example.invalid/r.git"});
    auto allowed = remote_refusal(clean);
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(*allowed, std::nullopt) << **allowed;
    test::write_file(clean / ".git" / "config", "[core\n");
    auto unreadable = remote_refusal(clean);
    ASSERT_FALSE(unreadable);
    EXPECT_NE(unreadable.error().find("bad config line 1"), std::string::npos) << unreadable.error();
}

TEST_F(GitRun, AWorkTreeMovedOutsideStaysInItsOwnFolder) {
    fs::path outside = dir.folder("outside");
    test::write_file(outside / "a.txt", "a secret from outside\n");
    test::write_file(outside / "stray.txt", "not ours\n");
    fs::path repo = dir.folder("repo");
    plain(repo, {"init", "-q", "-b", "main"});
    test::write_file(repo / "a.txt", "ours\n");
    plain(repo, {"add", "a.txt"});
    plain(repo, {"commit", "-q", "-m", "first"});
    test::write_file(repo / "a.txt", "ours, changed\n");
    plain(repo, {"config", "core.worktree", outside.string()});

    auto moved = test::run_program({"git", "-C", repo.string(), "status", "--porcelain"});
    ASSERT_NE(moved.output.find("stray.txt"), std::string::npos) << "plain git does move into the outside folder: " << moved.output;

    const fs::path inside[] = {repo, dir.folder("repo/sub")};
    for (const fs::path& folder : inside) {
        auto status = run(folder, {"status", "--porcelain"});
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(status->stdout_text, " M a.txt\n") << folder;
        auto diff = run(folder, {"diff"});
        ASSERT_TRUE(diff);
        EXPECT_NE(diff->stdout_text.find("+ours, changed"), std::string::npos) << diff->stdout_text;
        EXPECT_EQ(diff->stdout_text.find("secret"), std::string::npos) << diff->stdout_text;
    }

    // A bare repository has no folder of its own to put its work tree back in.
    fs::path bare = dir.path() / "bare.git";
    plain(dir.path(), {"init", "-q", "--bare", bare.string()});
    plain(bare, {"config", "core.worktree", outside.string()});
    auto refused = run(bare, {"status", "--porcelain"});
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_NE(refused->stderr_text.find("core.worktree"), std::string::npos) << refused->stderr_text;
}

}  // namespace
}  // namespace qir::git_run
