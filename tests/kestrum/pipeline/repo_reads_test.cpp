// The pipeline bridge's reads of a real repository: workspace resolution against granted
// folders, the safe text reader, git checkouts and linked worktrees made by real git, the
// active-ticket file, acceptance files and evidence folders.
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/pipeline_files.hpp"
#include "kestrum/pipeline/tickets.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "rt/runtime.hpp"
#include "support/env_override.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdio.h>
#include <thread>

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A home folder, granted folders and real git with its configuration kept in the test's folder.
class KestrumRepoReads : public ::testing::Test {
protected:
    test::TempDir dir;
    std::vector<std::unique_ptr<test::EnvOverride>> env;
    fs::path home, granted;

    void set(const char* name, const std::optional<std::string>& value) { env.push_back(std::make_unique<test::EnvOverride>(name, value)); }

    void SetUp() override {
        home = dir.folder("home");
        granted = fs::canonical(dir.folder("granted"));
        set("HOME", home.string());
        set("TORVAN_ACTIVE", std::nullopt);
        set("GIT_CONFIG_SYSTEM", (dir.path() / "system-gitconfig").string());
        set("GIT_CONFIG_GLOBAL", std::nullopt);
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) set(name, std::nullopt);
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) set(name, "Test");
        for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) set(name, "test@example.invalid");
    }

    int git(const fs::path& repo, std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string()});
        return test::run_program(args).status;
    }
    fs::path make_repo(const fs::path& repo) {
        fs::create_directories(repo);
        EXPECT_EQ(git(repo, {"init", "-q", "-b", "main"}), 0);
        test::write_file(repo / "README.md", "hello\n");
        EXPECT_EQ(git(repo, {"add", "README.md"}), 0);
        EXPECT_EQ(git(repo, {"commit", "-q", "-m", "first"}), 0);
        return fs::canonical(repo);
    }
    void TearDown() override { rt::set_clock(nullptr); }
    std::vector<std::string> roots() const { return {granted.string()}; }
};

TEST_F(KestrumRepoReads, WorkspaceResolution) {
    fs::path project = dir.folder("granted/project");
    fs::path outside = dir.folder("outside");
    fs::create_directory_symlink(project, granted / "to-project");
    fs::create_directory_symlink(outside, granted / "to-outside");
    test::write_file(granted / "file.txt", "x");
    struct Case {
        std::string workspace;
        std::vector<std::string> roots;
        std::optional<fs::path> expected;
        repo::ReadErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"  " + project.string() + "\t", roots(), project, {}, ""},
        {(granted / "to-project").string(), roots(), project, {}, ""},
        {(granted / "to-outside").string(), roots(), std::nullopt, repo::ReadErrorKind::Refused, ""},
        {(granted / "file.txt").string(), roots(), std::nullopt, repo::ReadErrorKind::Invalid, (granted / "file.txt").string() + " is not a folder"},
        {(granted / "missing").string(), roots(), std::nullopt, repo::ReadErrorKind::NotFound, (granted / "missing").string() + " does not exist"},
        {"granted/project", roots(), std::nullopt, repo::ReadErrorKind::Invalid, "workspace must be an absolute path"},
        {"   ", roots(), std::nullopt, repo::ReadErrorKind::Invalid, "workspace is required"},
        {project.string(), {}, std::nullopt, repo::ReadErrorKind::Refused, "no File Access roots are configured"},
        {outside.string(), roots(), std::nullopt, repo::ReadErrorKind::Refused, ""},
        // A granted folder that is gone no longer admits anything.
        {project.string(), {(dir.path() / "gone").string(), granted.string()}, project, {}, ""},
    };
    for (const Case& c : cases) {
        auto got = repo::resolve_workspace(c.workspace, c.roots);
        if (c.expected) {
            ASSERT_TRUE(got) << c.workspace << ": " << got.error().message;
            EXPECT_EQ(*got, *c.expected);
            continue;
        }
        ASSERT_FALSE(got) << c.workspace;
        EXPECT_EQ(got.error().kind, c.kind) << c.workspace;
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message, c.message);
        }
    }
    // The lexical check alone would pass this link: the gone grant is the only one left.
    auto only_gone = repo::resolve_workspace((granted / "to-project").string(), {(granted / "nothing").string()});
    EXPECT_FALSE(only_gone);
}

TEST_F(KestrumRepoReads, TextFilesAndRepositoryPaths) {
    fs::path repo = dir.folder("granted/repo");
    test::write_file(repo / "exact", std::string(repo::TEXT_FILE_LIMIT, 'a'));
    test::write_file(repo / "over", std::string(repo::TEXT_FILE_LIMIT + 1, 'a'));
    test::write_file(repo / "latin1", "caf\xe9\n");
    test::write_file(repo / "plain", "text\n");
    fs::create_symlink(repo / "plain", repo / "link");
    ASSERT_EQ(::mkfifo((repo / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(repo::read_text_file(repo / "exact", false)->size(), repo::TEXT_FILE_LIMIT);
    EXPECT_EQ(repo::read_text_file(repo / "link", true), "text\n");
    struct Case {
        const char* name;
        repo::ReadErrorKind kind;
        std::string message;
    };
    const std::string r = repo.string() + "/";
    const Case cases[] = {
        {"over", repo::ReadErrorKind::Malformed, r + "over is larger than 2097152 bytes"},
        {"latin1", repo::ReadErrorKind::Malformed, r + "latin1 is not UTF-8 text: invalid UTF-8 sequence of 1 bytes from index 3"},
        {"link", repo::ReadErrorKind::Refused, r + "link is a symlink; kestrum files are read only as regular files"},
        {"fifo", repo::ReadErrorKind::Malformed, r + "fifo is not a regular file"},
        {"missing", repo::ReadErrorKind::NotFound, r + "missing does not exist"},
    };
    for (const Case& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto got = repo::read_text_file(repo / c.name, false);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), (repo::KestrumReadError{c.message, c.kind}));
        // A named pipe with no writer would block a plain open for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    }

    EXPECT_EQ(repo::resolve_in_repo(repo, "plain").value(), std::optional<fs::path>(repo / "plain"));
    EXPECT_EQ(repo::resolve_in_repo(repo, "nothing/here").value(), std::optional<fs::path>());
    auto link = repo::resolve_in_repo(repo, "link");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, repo::ReadErrorKind::Refused);
    auto climb = repo::resolve_in_repo(repo, "../outside");
    ASSERT_FALSE(climb);
    EXPECT_EQ(climb.error().kind, repo::ReadErrorKind::Refused);

    // A project file that is a link is refused; a folder without one has no project.
    fs::create_directories(repo / ".torvan");
    fs::create_symlink(repo / "plain", repo / ".torvan" / "project.yml");
    EXPECT_EQ(load_project(repo).error().kind, repo::ReadErrorKind::Refused);
    auto bare = load_project(dir.folder("granted/bare"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->project, std::nullopt);
    EXPECT_EQ(bare->main_root, bare->workspace);
}

// The repository's .torvan folder swapped for a link to an outside one, over and over, while
// the project file is read as the project info and the command status read it: no read
// returns the outside file.
TEST_F(KestrumRepoReads, AFolderSwappedForALinkNeverHandsOverAnOutsideProjectFile) {
    const fs::path repo = fs::canonical(dir.folder("granted/repo"));
    const fs::path outside = dir.folder("outside");
    test::write_file(repo / ".torvan/project.yml", "name: inside\n");
    test::write_file(outside / ".torvan/project.yml", "name: outside\n");
    fs::create_directory_symlink(outside / ".torvan", repo / "swap");
    std::atomic<bool> done = false;
    std::atomic<long> swaps = 0;
    std::thread swapper([&] {
        while (!done)
            if (::renameat2(AT_FDCWD, (repo / ".torvan").c_str(), AT_FDCWD, (repo / "swap").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    int outside_reads = 0, inside_reads = 0;
    for (int i = 0; i < 3000 || ((inside_reads == 0 || swaps < 100) && i < 100000); ++i) {
        auto text = repo::read_in_repo(repo, ".torvan/project.yml");
        if (text && *text && **text == "name: outside\n") ++outside_reads;
        if (text && *text && **text == "name: inside\n") ++inside_reads;
        auto project = load_project(repo);
        if (project && project->project && project->project->name == "outside") ++outside_reads;
    }
    done = true;
    swapper.join();
    EXPECT_EQ(outside_reads, 0) << "of " << inside_reads << " reads of the inside file";
    EXPECT_GT(inside_reads, 0);
}

// A ticket's files and folders as a gate or a cloned repository may leave them: a named pipe
// is refused at once rather than waited on, and a link to an outside place is refused, never
// read through.
TEST_F(KestrumRepoReads, TicketFilesThatAreNoRegularFilesInsideAreRefused) {
    const fs::path outside = dir.folder("outside");
    test::write_file(outside / "results.json", R"({"ticket":"outside","results":[]})");
    test::write_file(outside / "7/results.json", R"({"ticket":"outside","results":[]})");
    test::write_file(outside / "evidence/7/results.json", R"({"ticket":"outside","results":[]})");
    test::write_file(outside / "7-a.md", "- UAC-1: outside\n");
    auto fifo = [](const fs::path& path) {
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    };
    auto link_out = [](const fs::path& target, const fs::path& path) {
        fs::remove_all(path);
        fs::create_symlink(target, path);
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path& repo)> plant;
        repo::ReadErrorKind kind;
        std::string named;  // what the sentence names after the repository's path
    };
    const Case cases[] = {
        {"results.json a FIFO", [&](const fs::path& r) { fifo(r / "docs/evidence/7/results.json"); }, repo::ReadErrorKind::Malformed,
         "/docs/evidence/7/results.json is not a regular file"},
        {"SUMMARY.md a FIFO", [&](const fs::path& r) { fifo(r / "docs/evidence/7/SUMMARY.md"); }, repo::ReadErrorKind::Malformed,
         "/docs/evidence/7/SUMMARY.md is not a regular file"},
        {"the acceptance file a FIFO", [&](const fs::path& r) { fifo(r / "docs/acceptance/7-a.md"); }, repo::ReadErrorKind::Malformed,
         "/docs/acceptance/7-a.md is not a regular file"},
        {"results.json a link out", [&](const fs::path& r) { link_out(outside / "results.json", r / "docs/evidence/7/results.json"); },
         repo::ReadErrorKind::Refused, "/docs/evidence/7/results.json' resolves (via a symlink) outside"},
        {"the acceptance file a link out", [&](const fs::path& r) { link_out(outside / "7-a.md", r / "docs/acceptance/7-a.md"); },
         repo::ReadErrorKind::Refused, "/docs/acceptance/7-a.md' resolves (via a symlink) outside"},
        {"the ticket's evidence folder a link out", [&](const fs::path& r) { link_out(outside / "7", r / "docs/evidence/7"); },
         repo::ReadErrorKind::Refused, "/docs/evidence/7' resolves (via a symlink) outside"},
        {"the evidence folder a link out", [&](const fs::path& r) { link_out(outside / "evidence", r / "docs/evidence"); },
         repo::ReadErrorKind::Refused, "/docs/evidence/7' resolves (via a symlink) outside"},
        {"the acceptance folder a link out", [&](const fs::path& r) { link_out(outside, r / "docs/acceptance"); }, repo::ReadErrorKind::Refused,
         "/docs/acceptance' resolves (via a symlink) outside"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path repo = fs::canonical(dir.folder("granted/repo-" + std::to_string(++n)));
        test::write_file(repo / "docs/evidence/7/results.json", R"({"ticket":"inside","results":[]})");
        test::write_file(repo / "docs/evidence/7/SUMMARY.md", "- UAC-1: PASS\n");
        test::write_file(repo / "docs/acceptance/7-a.md", "- UAC-1: inside\n");
        c.plant(repo);
        auto report = read_evidence(repo.string(), "7", roots(), home);
        ASSERT_FALSE(report) << c.name << ": read " << report->ticket;
        EXPECT_EQ(report.error().kind, c.kind) << c.name << ": " << report.error().message;
        EXPECT_TRUE(report.error().message.contains(repo.string() + c.named)) << c.name << ": " << report.error().message;
    }
    // A pipe in place of the report page is no report, and the reading goes on.
    const fs::path repo = fs::canonical(dir.folder("granted/repo-page"));
    test::write_file(repo / "docs/evidence/7/results.json", R"({"ticket":"inside","results":[]})");
    fs::create_directories(repo / "docs/evidence/7/playwright-report");
    fifo(repo / "docs/evidence/7/playwright-report/index.html");
    auto report = read_evidence(repo.string(), "7", roots(), home);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->ticket, "inside");
    EXPECT_FALSE(report->has_playwright_report);
}

// The repository's docs folder swapped for a link to an outside copy, over and over, while a
// ticket's evidence and the ticket list (with its acceptance file) are read: no read hands
// over the outside copy.
TEST_F(KestrumRepoReads, AFolderSwappedForALinkNeverHandsOverOutsideEvidence) {
    const fs::path repo = fs::canonical(dir.folder("granted/repo"));
    const fs::path outside = dir.folder("outside");
    for (const auto& [root, word] : {std::pair{repo, std::string("inside")}, std::pair{outside, std::string("outside")}}) {
        test::write_file(root / "docs/evidence/7/results.json", R"({"ticket":")" + word + R"(","results":[]})");
        test::write_file(root / "docs/evidence/7/SUMMARY.md", "- UAC-1: PASS " + word + "\n");
    }
    test::write_file(repo / "docs/acceptance/7-a.md", "- UAC-1: inside\n");
    test::write_file(outside / "docs/acceptance/7-a.md", "- UAC-1: outside\n- UAC-2: outside\n");
    fs::create_directories(home / ".torvan");
    test::write_file(home / ".torvan" / "active.json", json{{repo.string(), json::array({{{"iid", "7"}}})}}.dump());
    fs::create_directory_symlink(outside / "docs", repo / "swap");
    std::atomic<bool> done = false;
    std::atomic<long> swaps = 0;
    std::thread swapper([&] {
        while (!done)
            if (::renameat2(AT_FDCWD, (repo / "docs").c_str(), AT_FDCWD, (repo / "swap").c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    int outside_reads = 0, inside_reads = 0;
    for (int i = 0; i < 3000 || ((inside_reads == 0 || swaps < 100) && i < 100000); ++i) {
        if (auto report = read_evidence(repo.string(), "7", roots(), home)) {
            const bool outside_text = report->ticket == "outside" || report->summary.value_or("").contains("outside") ||
                                      (!report->uac.empty() && report->uac[0].criterion == "outside");
            ++(outside_text ? outside_reads : inside_reads);
        }
        if (auto views = ticket_views(repo.string(), roots(), home); views && views->size() == 1 && (*views)[0].acceptance_file)
            ++((*views)[0].uac.total == 2 ? outside_reads : inside_reads);
    }
    done = true;
    swapper.join();
    EXPECT_EQ(outside_reads, 0) << "of " << inside_reads << " reads of the inside files";
    EXPECT_GT(inside_reads, 0);
}

TEST_F(KestrumRepoReads, CheckoutsAndWorktrees) {
    fs::path repo = make_repo(granted / "repo");
    fs::path other = make_repo(dir.path() / "other");
    fs::path linked = granted / "linked";
    fs::path foreign = dir.path() / "foreign";
    ASSERT_EQ(git(repo, {"worktree", "add", "-q", linked.string(), "-b", "side"}), 0);
    ASSERT_EQ(git(other, {"worktree", "add", "-q", foreign.string(), "-b", "side"}), 0);
    fs::path sub = dir.folder("granted/repo/sub");
    // A ".git" file that names another repository's worktree admin folder.
    fs::path impostor = dir.folder("granted/impostor");
    test::write_file(impostor / ".git", "gitdir: " + (other / ".git" / "worktrees" / "foreign").string() + "\n");
    fs::path plain = dir.folder("granted/plain");

    EXPECT_EQ(repo::main_repo_root(repo), repo);
    EXPECT_EQ(repo::main_repo_root(linked), repo);
    EXPECT_EQ(repo::main_repo_root(impostor), impostor);
    EXPECT_EQ(repo::main_repo_root(plain), plain);
    EXPECT_EQ(repo::main_repo_root(dir.path() / "missing"), dir.path() / "missing");

    EXPECT_TRUE(repo::check_repo_root(repo));
    EXPECT_TRUE(repo::check_repo_root(linked));
    EXPECT_TRUE(repo::check_repo_root(plain));
    auto refused = repo::check_repo_root(sub);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), sub.string() + " is inside the git repo " + repo.string() +
                                   "; the kestrum CLI would act on that repo, which is not the granted folder.");
    {
        // An inherited GIT_DIR would make git report the other repository for any folder.
        test::EnvOverride git_dir("GIT_DIR", (other / ".git").string());
        test::EnvOverride work_tree("GIT_WORK_TREE", other.string());
        EXPECT_TRUE(repo::check_repo_root(plain));
        EXPECT_FALSE(repo::check_repo_root(sub));
    }

    auto ticket = [](std::optional<std::string> worktree) { return ActiveTicket{"7", "", "", "", "", std::move(worktree)}; };
    EXPECT_EQ(ticket_worktree(repo, ticket(std::nullopt)).folder, std::nullopt);
    EXPECT_EQ(ticket_worktree(repo, ticket(linked.string())).folder, linked);
    EXPECT_FALSE(ticket_worktree(repo, ticket(linked.string())).refused);
    EXPECT_TRUE(ticket_worktree(repo, ticket(foreign.string())).refused);
    EXPECT_TRUE(ticket_worktree(repo, ticket(impostor.string())).refused);
}

TEST_F(KestrumRepoReads, ActiveTicketsOfTheRepository) {
    fs::path repo = make_repo(granted / "repo");
    fs::path other = make_repo(dir.path() / "other");
    fs::path linked = granted / "linked";
    ASSERT_EQ(git(repo, {"worktree", "add", "-q", linked.string(), "-b", "side"}), 0);
    fs::create_directories(home / ".torvan");
    auto write_active = [&](const json& document) { test::write_file(home / ".torvan" / "active.json", document.dump()); };

    EXPECT_EQ(active_tickets(home, repo)->size(), 0u);  // no file
    {
        test::EnvOverride named("TORVAN_ACTIVE", (dir.path() / "nowhere.json").string());
        EXPECT_EQ(active_tickets(home, repo)->size(), 0u);
    }
    write_active(json::array());
    EXPECT_EQ(active_tickets(home, repo).error(), (repo::KestrumReadError{"active.json is not a JSON object", repo::ReadErrorKind::Malformed}));
    test::write_file(home / ".torvan" / "active.json", "{");
    EXPECT_TRUE(active_tickets(home, repo).error().message.starts_with("active.json is not valid JSON: "));

    write_active({{linked.string(), json::array({{{"iid", 7}, {"slug", "login"}, {"worktree", linked.string()}},
                                                 {{"iid", "#007"}}, {{"iid", " 7 "}}, {{"iid", 0}}, {{"iid", "abc"}},
                                                 {{"iid", "1234567890"}}, json::object(), "stray"})},
                  {other.string(), json::array({{{"iid", 9}}})},
                  {(dir.path() / "gone").string(), json::array({{{"iid", 10}}})},
                  {repo.string(), json::array({{{"iid", 8}, {"title", "Sign out"}, {"worktree", ""}, {"started", 5}}})}});
    auto tickets = active_tickets(home, linked);
    ASSERT_TRUE(tickets) << tickets.error().message;
    std::vector<std::string> ids;
    for (const auto& t : *tickets) ids.push_back(t.iid);
    // Members in key order ("linked" before "repo"); other repositories and gone folders skipped.
    EXPECT_EQ(ids, (std::vector<std::string>{"7", "7", "7", "8"}));
    EXPECT_EQ((*tickets)[0].slug, "login");
    EXPECT_EQ((*tickets)[0].worktree, linked.string());
    EXPECT_EQ((*tickets)[3].title, "Sign out");
    EXPECT_EQ((*tickets)[3].started, "5");
    EXPECT_EQ((*tickets)[3].worktree, std::nullopt);
}

TEST_F(KestrumRepoReads, AcceptanceAndEvidenceOfATicket) {
    fs::path repo = make_repo(granted / "repo");
    fs::path linked = granted / "linked";
    ASSERT_EQ(git(repo, {"worktree", "add", "-q", linked.string(), "-b", "side"}), 0);
    fs::create_directories(home / ".torvan");
    test::write_file(home / ".torvan" / "active.json",
                     json{{repo.string(), json::array({{{"iid", "7"}, {"worktree", linked.string()}}, {{"iid", "8"}}})}}.dump());
    test::write_file(repo / "docs/acceptance/7-b.md", "- UAC-1: b\n");
    test::write_file(repo / "docs/acceptance/7-a.md", "- UAC-1: in\n- UAC-2: out\nUAC-1: PASS \u2014 fine\n");
    test::write_file(repo / "docs/acceptance/70-x.md", "- UAC-1: other\n");
    test::write_file(repo / "docs/acceptance/8-a.md", "\xff");
    // Evidence of ticket 7 in both the worktree and the main checkout: the worktree's wins.
    test::write_file(linked / "docs/evidence/7/results.json", R"({"ticket":"7","branch":"side","results":[{"step":"unit","status":"PASS"}]})");
    test::write_file(repo / "docs/evidence/7/results.json", R"({"ticket":"main","results":[]})");
    test::write_file(linked / "docs/evidence/7/SUMMARY.md", "- UAC-1: FAIL\n");
    test::write_file(linked / "docs/evidence/7/playwright-report/index.html", "<html></html>");

    auto views = ticket_views(repo.string(), roots(), home);
    ASSERT_TRUE(views) << views.error().message;
    ASSERT_EQ(views->size(), 2u);
    EXPECT_EQ((*views)[0].worktree, linked.string());
    EXPECT_EQ((*views)[0].acceptance_file, (repo / "docs/acceptance/7-a.md").string());
    EXPECT_EQ((*views)[0].uac, (UacCounts{.pass = 1, .fail = 0, .blocked = 0, .pending = 1, .total = 2}));
    EXPECT_EQ((*views)[1].acceptance_file, std::nullopt);
    ASSERT_TRUE((*views)[1].uac_error);
    EXPECT_EQ((*views)[1].uac_error->kind, repo::ReadErrorKind::Malformed);

    auto report = read_evidence(repo.string(), "#7", roots(), home);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->dir, (linked / "docs/evidence/7").string());
    EXPECT_EQ(report->ticket, "7");
    EXPECT_EQ(report->gates.size(), 1u);
    EXPECT_EQ(report->uac_source, "acceptance");
    EXPECT_EQ(report->summary, "- UAC-1: FAIL\n");
    EXPECT_TRUE(report->has_playwright_report);

    // A project whose acceptance folder climbs out: that ticket's error, not the list's.
    test::write_file(repo / ".torvan/project.yml", "profile: full\nacceptance: ../up\n");
    views = ticket_views(repo.string(), roots(), home);
    ASSERT_TRUE(views);
    EXPECT_EQ((*views)[0].uac_error->message, "project.yml dir \"../up\" must be a plain relative path");
    fs::remove(repo / ".torvan/project.yml");

    // Evidence sources in order: results.json rows, then SUMMARY.md, then none.
    test::write_file(repo / "docs/evidence/9/results.json", R"({"results":[],"uac":[{"id":"UAC-2","status":"FAIL"}]})");
    EXPECT_EQ(read_evidence(repo.string(), "9", roots(), home)->uac_source, "results");
    test::write_file(repo / "docs/evidence/10/SUMMARY.md", "- UAC-3: BLOCKED\n");
    auto summary_only = read_evidence(repo.string(), "10", roots(), home);
    EXPECT_EQ(summary_only->uac_source, "summary");
    EXPECT_EQ(summary_only->uac, (std::vector<UacRow>{{"UAC-3", 3, "BLOCKED", "", ""}}));
    EXPECT_EQ(summary_only->gates.size(), 0u);
    test::write_file(repo / "docs/evidence/11/results.json", R"({"results":[]})");
    EXPECT_EQ(read_evidence(repo.string(), "11", roots(), home)->uac_source, "none");
    test::write_file(repo / "docs/evidence/12/playwright-report/index.html", "x");
    EXPECT_EQ(read_evidence(repo.string(), "12", roots(), home).error(),
              (repo::KestrumReadError{(repo / "docs/evidence/12").string() + " has neither results.json nor SUMMARY.md", repo::ReadErrorKind::NotFound}));
    EXPECT_EQ(read_evidence(repo.string(), "13", roots(), home).error(),
              (repo::KestrumReadError{"no evidence for #13: run `kestrum test` on the ticket", repo::ReadErrorKind::NotFound}));
    // An evidence folder that is a link is refused, not passed over for the next root.
    fs::create_directory_symlink(repo / "docs/evidence/9", repo / "docs/evidence/14");
    EXPECT_EQ(read_evidence(repo.string(), "14", roots(), home).error().kind, repo::ReadErrorKind::Refused);
    test::write_file(repo / "docs/evidence/15/results.json", std::string(repo::TEXT_FILE_LIMIT + 1, ' '));
    EXPECT_TRUE(read_evidence(repo.string(), "15", roots(), home).error().message.ends_with("is larger than 2097152 bytes"));
}

}  // namespace
}  // namespace qir::kestrum::pipeline

namespace qir::kestrum::pipeline {
namespace {

TEST_F(KestrumRepoReads, ToolLookupAvailabilityAndJobPath) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    set("PATH", (dir.path() / "empty-bin").string());
    EXPECT_EQ(find_kestrum_cli(), std::nullopt);
    test::write_script(home / ".local/bin/kestrum", "exit 0\n");
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(find_kestrum_cli(), std::nullopt) << "a missing tool is remembered too";
    clock->advance(std::chrono::seconds(1));
    auto found = find_kestrum_cli();
    EXPECT_EQ(found, home / ".local/bin/kestrum");
    rt::set_clock(nullptr);

    const std::string refusal = "The Torvan Kestrum is not set up on this machine (needs the `kestrum` CLI and ~/.torvan/machine.yml).";
    EXPECT_EQ(require_pipeline(home, found).error(), refusal);
    fs::create_directories(home / ".torvan/machine.yml");  // a folder is no profile
    EXPECT_TRUE(pipeline_unavailable(found, home));
    fs::remove(home / ".torvan/machine.yml");
    test::write_file(home / ".torvan/machine.yml", "x: 1\n");
    EXPECT_TRUE(require_pipeline(home, found));
    EXPECT_TRUE(pipeline_unavailable(home / ".local/bin", home)) << "a folder is no program";

    set("PATH", "/usr/bin:/bin");
    std::string path = job_path("/opt/homebrew/bin/kestrum", "/h");
    EXPECT_TRUE(path.starts_with("/h/.local/bin:/h/.cargo/bin:/opt/homebrew/bin:")) << path;
    EXPECT_EQ(path.find("/opt/homebrew/bin:/opt/homebrew/bin"), std::string::npos) << path;
    {
        test::EnvOverride blank("HOME", "");
        EXPECT_NE(home_or_here(), fs::path(".")) << "the user database knows the home folder";
        EXPECT_NE(home_or_here(), fs::path(""));
    }
}

}  // namespace
}  // namespace qir::kestrum::pipeline
