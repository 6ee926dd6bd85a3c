// The code page's git views beside git itself, run one after the other in each round:
// `git_status`, `scan_workspace` and `git_diff` in a repository of 5,000 files of which 120
// are changed, beside `git status --porcelain`, the same four git runs the summary makes, and
// `git diff --no-color`; `git_log` of 30 commits in a repository of 50,000 commits (made with
// git fast-import) beside `git log -30` with the same format. The peer's output is captured
// through a pipe as ours is.
//
// Prints, per view, the median milliseconds of ours and of git, the ratio of the medians, and
// the range of the per-round ratios. Usage: qir_git_views_bench [rounds] (default 40).
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "work/workspace.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 5000;
constexpr int CHANGED = 120;
constexpr int COMMITS = 50000;

bool git(const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"});
    auto run = qir::test::run_program(args);
    if (run.status != 0) std::fprintf(stderr, "git %s failed: %s\n", args[7].c_str(), run.errors.c_str());
    return run.status == 0;
}

bool wide_repo(const fs::path& repo) {
    fs::create_directories(repo);
    if (!git(repo, {"init", "-q", "-b", "main"})) return false;
    for (int i = 0; i < FILES; ++i) {
        fs::path file = repo / fmt::format("dir{:02}", i % 50) / fmt::format("file{:04}.txt", i);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << fmt::format("file {}\nsecond line\nthird line\n", i);
    }
    if (!git(repo, {"add", "."}) || !git(repo, {"commit", "-q", "-m", "files"})) return false;
    for (int i = 0; i < CHANGED; ++i)
        std::ofstream(repo / fmt::format("dir{:02}", i % 50) / fmt::format("file{:04}.txt", i), std::ios::app) << "changed\n";
    return git(repo, {"remote", "add", "origin", "https://example.invalid/wide.git"});
}

// 50,000 commits, each changing one small file, through git fast-import.
bool deep_repo(const fs::path& repo) {
    fs::create_directories(repo);
    if (!git(repo, {"init", "-q", "-b", "main"})) return false;
    fs::path stream = repo.parent_path() / "history.fi";
    {
        std::ofstream out(stream, std::ios::binary);
        for (int i = 1; i <= COMMITS; ++i) {
            std::string message = fmt::format("commit {}", i);
            std::string content = fmt::format("{}\n", i);
            out << "commit refs/heads/main\n"
                << "committer Bench <bench@example.invalid> " << 1700000000 + i << " +0000\n"
                << "data " << message.size() << "\n"
                << message << "\n";
            out << "M 644 inline file.txt\ndata " << content.size() << "\n" << content << "\n";
        }
    }
    auto run = qir::test::run_program({"sh", "-c", "git -C \"$0\" fast-import --quiet < \"$1\"", repo.string(), stream.string()});
    fs::remove(stream);
    return run.status == 0 && git(repo, {"reset", "-q", "--hard"});
}

double ms_of(const std::function<bool()>& call, bool& ok) {
    auto start = Clock::now();
    ok = call() && ok;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

struct View {
    const char* name;
    std::function<bool()> ours;
    std::function<bool()> peer;
    const char* peer_name;
};

bool peer(const fs::path& repo, std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string()});
    return qir::test::run_program(args).status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    qir::test::TempDir dir;
    fs::path wide = dir.path() / "wide";
    fs::path deep = dir.path() / "deep";
    if (!wide_repo(wide) || !deep_repo(deep)) return 1;

    const View views[] = {
        {"git_status", [&] { auto c = qir::workspace::changed_files(wide); return c && c->size() == CHANGED; },
         [&] { return peer(wide, {"status", "--porcelain"}); }, "git status --porcelain"},
        {"scan_workspace", [&] { auto i = qir::workspace::workspace_info(wide.string()); return i && i->has_changes; },
         [&] {
             return peer(wide, {"rev-parse", "--is-inside-work-tree"}) && peer(wide, {"rev-parse", "--abbrev-ref", "HEAD"}) &&
                    peer(wide, {"remote", "get-url", "origin"}) && peer(wide, {"status", "--porcelain"});
         },
         "the same 4 git runs"},
        {"git_diff", [&] { auto d = qir::workspace::diff(wide, std::nullopt); return d && d->size() == CHANGED; },
         [&] { return peer(wide, {"diff", "--no-color"}); }, "git diff --no-color"},
        {"git_log", [&] { auto l = qir::workspace::recent_commits(deep, 30); return l && l->size() == 30; },
         [&] { return peer(deep, {"log", "-30", "--no-show-signature", "--format=%H|||%h|||%an|||%aI|||%s"}); }, "git log -30"},
    };

    bool ok = true;
    for (const View& view : views) {  // one warm-up each, outside the figures
        view.ours();
        view.peer();
    }
    std::printf("%-15s %10s %10s %7s %17s  peer\n", "view", "ours ms", "git ms", "ratio", "round ratios");
    for (const View& view : views) {
        std::vector<double> ours, theirs, ratios;
        for (int round = 0; round < rounds; ++round) {
            ours.push_back(ms_of(view.ours, ok));
            theirs.push_back(ms_of(view.peer, ok));
            ratios.push_back(ours.back() / theirs.back());
        }
        std::ranges::sort(ratios);
        std::printf("%-15s %10.2f %10.2f %7.2f   [%5.2f - %5.2f]  %s\n", view.name, median(ours), median(theirs), median(ours) / median(theirs),
                    ratios.front(), ratios.back(), view.peer_name);
    }
    if (!ok) std::fprintf(stderr, "a view or git gave a wrong answer in some round\n");
    return ok ? 0 : 1;
}
