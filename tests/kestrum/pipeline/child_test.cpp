// The bridge's child runner as project commands use it: a prepared program, its lines in a
// sink, its exit, its cancellation and the process group it leaves (none).

#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/child.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "shell/app.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;

// Lines a child delivered, waited for from the test thread.
class CollectedLines {
public:
    LineSink sink() {
        return [this](std::string line) {
            std::lock_guard guard(m_lock);
            m_lines.push_back(std::move(line));
            m_changed.notify_all();
        };
    }
    bool wait_for_line(const std::string& wanted) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(60),
                                  [&] { return std::find(m_lines.begin(), m_lines.end(), wanted) != m_lines.end(); });
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Processes of a group that are still alive (zombies do not count).
std::size_t live_group_members(pid_t group) {
    std::size_t members = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z') ++members;
    }
    return members;
}

TEST(KestrumChildRunner, APreparedProgramRunsToItsExitCode) {
    test::TempDir dir;
    fs::path program = dir.path() / "gate";
    test::write_script(program, "printf 'one\\r\\ntwo\\rthree\\n\\n'\n"
                                "echo \"NO_COLOR=$NO_COLOR TERM=$TERM\"\n"
                                "pwd\n"
                                "if read -r line; then echo \"stdin: $line\"; else echo 'stdin empty'; fi\n"
                                "echo 'to stderr' >&2\n"
                                "exit 7\n");
    CollectedLines collected;
    auto ended = run_child({program, {}, dir.path()}, collected.sink(), {});
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, (ChildExit{.code = 7, .cancelled = false}));
    auto lines = collected.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"one", "two", "three", "NO_COLOR=1 TERM=dumb", fs::canonical(dir.path()).string(), "stdin empty"}));
    EXPECT_EQ(lines.back(), "to stderr");

    // A signal leaves no exit code; a program that is not there says why it did not start.
    test::write_script(program, "kill -TERM $$\n");
    ended = run_child({program, {}, dir.path()}, collected.sink(), {});
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, ChildExit{});
    fs::path missing = dir.path() / "nope" / "gate";
    EXPECT_EQ(run_child({missing, {}, dir.path()}, collected.sink(), {}),
              Result<ChildExit>(fail("Couldn't start " + missing.string() + ": No such file or directory (os error 2)")));
}

TEST(KestrumChildRunner, CancellingKillsTheGroupAndTellsTheSink) {
    test::TempDir dir;
    fs::path program = dir.path() / "gate";
    test::write_script(program, "sleep 300 &\necho \"leader $$\"\necho ready\nwait\n");
    CollectedLines collected;
    std::stop_source stop;
    Result<ChildExit> ended = fail("not run");
    std::thread runner([&] { ended = run_child({program, {}, dir.path()}, collected.sink(), stop.get_token()); });
    ASSERT_TRUE(collected.wait_for_line("ready"));
    pid_t leader = std::stoi(collected.lines().at(0).substr(7));
    EXPECT_EQ(live_group_members(leader), 2u) << "the script and its sleeping child";
    EXPECT_TRUE(lock_child_groups()->contains(leader));

    stop.request_stop();
    runner.join();
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, (ChildExit{.code = std::nullopt, .cancelled = true}));
    EXPECT_EQ(collected.lines().back(), CHILD_CANCELLED_LINE);
    // The orphaned sleep has been sent its kill; it leaves the process table a moment later.
    EXPECT_TRUE(test::wait_until([&] { return live_group_members(leader) == 0; }));
    EXPECT_FALSE(lock_child_groups()->contains(leader));
}

TEST(KestrumChildRunner, AProjectCommandStartsOnlyThroughItsPreparation) {
    test::TempDir dir;
    const fs::path repo = fs::canonical(dir.folder("repo"));
    const std::string tokens = "echo \"tokens:${GH_TOKEN}${GITHUB_TOKEN}${GITLAB_TOKEN}${OAUTH_TOKEN}|${QIR_TEST_KEPT}\"";
    test::write_file(repo / ".torvan/project.yml", "commands:\n  hello: echo \"hello from $PWD\"\n  tokens: '" + tokens + "'\n");
    const std::vector<project_commands::CommandEntry> approved{{"commands.hello", "echo \"hello from $PWD\""}, {"commands.tokens", tokens}};
    project_commands::Pins pins;
    pins[repo.string()] = {project_commands::fingerprint(approved), approved, "2026-12-18T08:00:00+00:00"};
    // Nothing starts while the checks refuse: here, no File Access folder holds the repository.
    {
        shell::App outside(shell::Paths{dir.folder("empty-data"), dir.path() / "logs"});
        CollectedLines refused;
        auto ran = run_project_command(outside, repo.string(), repo, "commands.hello", refused.sink(), {});
        ASSERT_FALSE(ran);
        EXPECT_TRUE(ran.error().starts_with("Access denied: '" + repo.string() + "' is outside the allowed workspace folders.")) << ran.error();
        EXPECT_TRUE(refused.lines().empty());
    }

    const fs::path data = dir.folder("data");
    test::write_file(data / "settings.json", nlohmann::json{{"granted_file_roots", {repo.string()}}, {"kestrum_command_pins", project_commands::pins_json(pins)}}.dump());
    shell::App app(shell::Paths{data, dir.path() / "logs"});
    CollectedLines collected;
    auto ran = run_project_command(app, repo.string(), repo, "commands.hello", collected.sink(), {});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(*ran, (ChildExit{.code = 0, .cancelled = false}));
    EXPECT_EQ(collected.lines(), std::vector<std::string>{"hello from " + repo.string()});

    // Code of the repository runs with none of the user's sign-in tokens; the rest of the
    // environment it gets.
    for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN", "GITLAB_TOKEN", "OAUTH_TOKEN"}) ::setenv(name, "secret-token", 1);
    ::setenv("QIR_TEST_KEPT", "kept", 1);
    CollectedLines printed;
    auto env_ran = run_project_command(app, repo.string(), repo, "commands.tokens", printed.sink(), {});
    for (const char* name : {"GH_TOKEN", "GITHUB_TOKEN", "GITLAB_TOKEN", "OAUTH_TOKEN", "QIR_TEST_KEPT"}) ::unsetenv(name);
    ASSERT_TRUE(env_ran) << env_ran.error();
    EXPECT_EQ(printed.lines(), std::vector<std::string>{"tokens:|kept"});

    // The approvals are read at every run: an edited command is refused at once.
    test::write_file(repo / ".torvan/project.yml", "commands:\n  hello: echo changed\n");
    auto edited = run_project_command(app, repo.string(), repo, "commands.hello", collected.sink(), {});
    ASSERT_FALSE(edited);
    EXPECT_TRUE(edited.error().starts_with("Refused: the project commands for " + repo.string() + " changed since you approved them")) << edited.error();
}

}  // namespace
}  // namespace qir::kestrum::pipeline
