#include "core/limited_run.hpp"

#include "support/proc_files.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <string_view>

namespace qir::limited_run {
namespace {

namespace fs = std::filesystem;

// Whether a process with that id still exists (a zombie counts as gone: it runs nothing).
bool process_alive(pid_t pid) {
    auto state = test::proc_state(pid);
    return state && *state != 'Z';
}

TEST(LimitedRun, OutputsExitAndEnvironment) {
    test::TempDir dir;
    test::EnvOverride inherited("QIR_RUN_INHERITED", "kept");
    test::EnvOverride dropped("QIR_RUN_DROPPED", "present");
    Command command{.program = "/bin/sh",
                    .args = {"-c", "printf 'out\\377'; printf err >&2; pwd; echo \"$QIR_RUN_INHERITED/${QIR_RUN_DROPPED-unset}/$QIR_RUN_SET\"; read x; echo \"stdin:$x\""},
                    .folder = dir.path()};
    command.set_env("QIR_RUN_SET", "first").set_env("QIR_RUN_SET", "second").remove_env("QIR_RUN_DROPPED");
    auto run = run_with_limit(command, std::chrono::seconds(10));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success);
    EXPECT_EQ(run->stdout_text, "out\xEF\xBF\xBD" + fs::canonical(dir.path()).string() + "\nkept/unset/second\nstdin:\n");
    EXPECT_EQ(run->stderr_text, "err");

    auto failed = run_with_limit({.program = "/bin/sh", .args = {"-c", "echo no >&2; exit 3"}}, std::nullopt);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->stderr_text, "no\n");

    auto signalled = run_with_limit({.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}, std::nullopt);
    ASSERT_TRUE(signalled);
    EXPECT_FALSE(signalled->success) << "a child ended by a signal never succeeds";
}

// Output past the limit is read to its end, so the child is not held on a full pipe, and
// counted, but not kept.
TEST(LimitedRun, StandardOutputPastItsLimitIsCountedNotKept) {
    Command command{.program = "/bin/sh", .args = {"-c", "head -c 20000000 /dev/zero | tr '\\0' x; echo err >&2"}};
    command.stdout_limit = 10;
    auto run = run_with_limit(command, std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success);
    EXPECT_EQ(run->stdout_text, "xxxxxxxxxx");
    EXPECT_EQ(run->stdout_bytes, 20'000'000u);
    EXPECT_EQ(run->stderr_text, "err\n") << "the limit is standard output's alone";

    auto whole = run_with_limit({.program = "/bin/sh", .args = {"-c", "printf abc"}}, std::chrono::seconds(60));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->stdout_text, "abc");
    EXPECT_EQ(whole->stdout_bytes, 3u);
}

TEST(LimitedRun, AProgramThatCannotStartFailsWithTheSystemText) {
    test::TempDir dir;
    EXPECT_EQ(run_with_limit({.program = (dir.path() / "missing").string()}, std::nullopt).error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(run_with_limit({.program = "/bin/true", .folder = dir.path() / "gone"}, std::nullopt).error(),
              "No such file or directory (os error 2)");
}

TEST(LimitedRun, TheLimitEndsTheWholeGroup) {
    // A stand-in for git that starts a helper (as git starts ssh or a credential program)
    // which holds the pipes open, and then hangs itself.
    test::TempDir dir;
    fs::path pids = dir.path() / "pids";
    test::write_script(dir.path() / "git", "sleep 300 &\necho $! > '" + pids.string() + "'\necho $$ >> '" + pids.string() +
                                               "'\nprintf partial\nsleep 300\n");
    auto run = run_with_limit({.program = (dir.path() / "git").string()}, std::chrono::seconds(1));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "timed out after 1 s");
    std::ifstream in(pids);
    pid_t helper = 0, child = 0;
    in >> helper >> child;
    ASSERT_GT(helper, 0);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(process_alive(child));
    // The helper was killed with its group; once its parent is gone, init reaps it.
    for (int i = 0; i < 500 && process_alive(helper); ++i) ::usleep(10000);
    EXPECT_FALSE(process_alive(helper)) << "the grandchild outlived the limit";
}

TEST(LimitedRun, AnOutputHeldOpenAfterTheExitCountsAsEmpty) {
    // The child exits at once but leaves a helper that keeps standard output open: the run
    // ends after the grace period instead of waiting for the helper, and what arrived on that
    // output is not taken as the whole of it. Standard error closed with the child.
    test::TempDir dir;
    fs::path pid_file = dir.path() / "pid";
    auto run = run_with_limit({.program = "/bin/sh",
                               .args = {"-c", "printf early; (exec 2>&-; sleep 30) & echo $! > '" + pid_file.string() + "'; printf done >&2"}},
                              std::chrono::seconds(20));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success);
    EXPECT_EQ(run->stdout_text, "");
    EXPECT_EQ(run->stderr_text, "done");
    std::ifstream in(pid_file);
    pid_t helper = 0;
    in >> helper;
    if (helper > 0) ::kill(helper, SIGKILL);
}

TEST(LimitedRun, StandardInputIsWrittenWhileTheChildReadsIt) {
    std::string large(200'000, 'x');
    large += "\nend\n";
    auto echoed = run_with_limit({.program = "cat", .input = large}, std::chrono::seconds(20));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->stdout_text, large) << "more than a pipe holds";
    auto empty = run_with_limit({.program = "cat", .input = std::string()}, std::chrono::seconds(20));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->stdout_text, "");
    // A child that never reads ends the input; this process goes on (no SIGPIPE).
    auto unread = run_with_limit({.program = "true", .input = std::string(1'000'000, 'y')}, std::chrono::seconds(20));
    ASSERT_TRUE(unread) << unread.error();
    EXPECT_TRUE(unread->success);
}

TEST(LimitedRun, ADiscardedOutputGoesToDevNullAndLeavesNothingToWaitFor) {
    test::TempDir dir;
    fs::path pid_file = dir.path() / "pid";
    auto run = run_with_limit({.program = "/bin/sh",
                               .args = {"-c", "read line; sleep 30 & echo $! > '" + pid_file.string() + "'; echo \"$line\""},
                               .input = "served\n",
                               .discard_output = true},
                              std::chrono::seconds(20));
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->success);
    EXPECT_EQ(run->stdout_text, "");
    std::ifstream in(pid_file);
    pid_t helper = 0;
    in >> helper;
    ASSERT_GT(helper, 0);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/fd/1", ec), "/dev/null");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/fd/2", ec), "/dev/null");
    ::kill(helper, SIGKILL);
}

// Each output passes the limit by far: the first bytes and the last ones are kept, with a
// line between that counts what was left out, and the child still runs to its end.
TEST(LimitedRun, AnOutputPastTheLimitKeepsItsStartAndItsEnd) {
    constexpr std::size_t LIMIT = 1000;
    const std::string noise = "head -c 300000 /dev/zero | tr '\\0' x";
    struct Case {
        const char* stream;
        std::string script;
    };
    const Case cases[] = {
        {"stdout", "printf START; " + noise + "; printf END"},
        {"stderr", "{ printf START; " + noise + "; printf 'fatal: the reason'; } >&2; exit 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        auto run = run_with_limit({.program = "/bin/sh", .args = {"-c", c.script}, .output_limit = LIMIT}, std::chrono::seconds(60));
        ASSERT_TRUE(run) << run.error();
        const std::string& kept = std::string_view(c.stream) == "stdout" ? run->stdout_text : run->stderr_text;
        const std::string tail = std::string_view(c.stream) == "stdout" ? "END" : "fatal: the reason";
        const std::string line = fmt::format("\n[… {} bytes left out: the output passed the limit of 1000 bytes …]\n",
                                             5 + 300000 + tail.size() - LIMIT);
        ASSERT_NE(kept.find(line), std::string::npos) << kept.size();
        EXPECT_EQ(kept.size(), LIMIT + line.size());
        EXPECT_TRUE(kept.starts_with("STARTxxx")) << kept.substr(0, 20);
        EXPECT_TRUE(kept.ends_with("xxx" + tail)) << kept.substr(kept.size() - 40);
        EXPECT_EQ(run->success, std::string_view(c.stream) == "stdout");
    }

    // Up to the limit, nothing is cut.
    auto whole = run_with_limit({.program = "/bin/sh", .args = {"-c", "head -c 1000 /dev/zero | tr '\\0' y"}, .output_limit = LIMIT},
                                std::chrono::seconds(60));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->stdout_text, std::string(LIMIT, 'y'));
}

// A child that closes both outputs and exits later: its exit is still seen, with its status.
TEST(LimitedRun, TheExitOfAChildThatClosedItsOutputsIsSeen) {
    for (const char* status : {"0", "3"}) {
        auto run = run_with_limit({.program = "/bin/sh", .args = {"-c", std::string("exec >&- 2>&-; sleep 0.2; exit ") + status}},
                                  std::chrono::seconds(60));
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->success, std::string_view(status) == "0") << status;
    }
}

}  // namespace
}  // namespace qir::limited_run
