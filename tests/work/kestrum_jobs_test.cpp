// Pipeline jobs as background tasks, run against a fake `kestrum` script that prints lines,
// may leave a grandchild behind, and exits with the code it is given.
#include "work/tasks.hpp"

#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/child.hpp"
#include "storage/audit.hpp"
#include "work/bridge_client.hpp"
#include "work/kestrum_jobs.hpp"
#include "work/task_world.hpp"
#include "work/tasks_jobs.hpp"
#include "work/tasks_lifecycle.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>

namespace qir::tasks {
namespace {

namespace fs = std::filesystem;
using kestrum_jobs::KestrumJobSpec;

// kestrum <lines> <exit code> <mode>: prints "line 1" ... "line N", then by mode:
//   plain       nothing more
//   stderr      one line on standard error
//   long        a line of 100000 "a" and then "after"
//   breaks      "a" CR LF "b" CR "c" LF LF CR: three lines, whatever ends them
//   late        leaves a grandchild holding the output ("bg <pid>"), exits at once; the
//               grandchild prints "late" once the file named by $4 exists
//   grandchild  leaves a sleeping grandchild behind, then exits
//   hang        leaves a sleeping grandchild, says "leader <pid>" and "ready", and waits
constexpr const char* FAKE_KESTRUM = R"(#!/bin/sh
i=1
while [ "$i" -le "$1" ]; do echo "line $i"; i=$((i + 1)); done
case "$3" in
  stderr) echo "err line" >&2 ;;
  long) head -c 100000 /dev/zero | tr '\0' a; echo; echo after ;;
  breaks) printf 'a\r\nb\rc\n\n\r' ;;
  late) (while [ ! -e "$4" ]; do sleep 0.02; done; echo late) & echo "bg $!" ;;
  grandchild) sleep 300 & echo "grandchild $!" ;;
  hang) sleep 300 & echo "leader $$"; echo ready; wait ;;
esac
exit "$2"
)";

// Processes of the group that are still alive (zombies waiting for a reaper do not count).
std::vector<int> live_members(pid_t group) {
    std::vector<int> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z') members.push_back(std::stoi(name));
    }
    return members;
}

class KestrumJobs : public test::TaskWorld {
protected:
    void SetUp() override {
        TaskWorld::SetUp();
        kestrum_jobs::lock_job_registry()->clear();
        script = dir.path() / "bin" / "kestrum";
        test::write_file(script, FAKE_KESTRUM);
        fs::permissions(script, fs::perms::owner_all);
        fs::create_directories(dir.path() / "project");
    }
    void TearDown() override {
        TaskWorld::TearDown();
        rt::set_clock(nullptr);
    }

    KestrumJobSpec request(int lines, int code, const std::string& mode, const std::string& ticket = "T-1") {
        return KestrumJobSpec{.tool = "kestrum_run_ticket", .program = script,
                                 .args = {std::to_string(lines), std::to_string(code), mode}, .cwd = dir.path() / "project",
                                 .workspace_path = dir.path() / "project", .label = "Run " + ticket, .key = ticket};
    }
    std::string start(KestrumJobSpec req) {
        auto id = start_kestrum_job(app, std::move(req));
        EXPECT_TRUE(id) << id.error();
        return id.value_or("");
    }
    std::vector<std::string> lines_of(const std::string& id) {
        std::vector<std::string> lines;
        for (const auto& e : events.named("bg-task-log"))
            if (e.payload["id"] == id) lines.push_back(e.payload["line"]);
        return lines;
    }
    kestrum_jobs::KestrumJob job(const std::string& id) { return kestrum_jobs::lock_job_registry()->at(id); }

    fs::path script;
};

TEST_F(KestrumJobs, AJobRunsToItsEndAsATask) {
    set_qir_settings(R"({"maxLiveAgents": 1})");
    std::string blocker = create({.title = "B", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(engine->wait_call(conversation_key(blocker)));

    // Never queued: it starts even with every place taken.
    std::string id = start(request(401, 0, "plain"));
    auto created = events.named("bg-task-created").back().payload["task"];
    EXPECT_EQ(created["status"], "running");
    EXPECT_EQ(created["progress"], 5);
    EXPECT_EQ(created["progress_label"], "Starting");
    EXPECT_EQ(created["task_type"], "kestrum");
    EXPECT_EQ(created["engine"], "kestrum");
    EXPECT_EQ(created["prompt"], "kestrum 401 0 plain");
    EXPECT_EQ(created["description"], "kestrum 401 0 plain in " + (dir.path() / "project").string());
    EXPECT_EQ(created["started_at"], created["created_at"]);
    ASSERT_TRUE(wait_run_over(id));

    auto ended = job(id);
    EXPECT_EQ(ended.status, "completed");
    EXPECT_EQ(ended.exit, 0);
    EXPECT_EQ(ended.command, "kestrum 401 0 plain");
    ASSERT_EQ(ended.log.size(), 400u);
    EXPECT_EQ(ended.log.front(), "line 2");
    EXPECT_EQ(ended.log.back(), "line 401");
    EXPECT_EQ(lines_of(id).size(), 401u) << "every line reaches the interface";
    std::string tail;
    for (int i = 362; i <= 401; ++i) tail += fmt::format("{}line {}", i == 362 ? "" : "\n", i);
    auto task = live(id);
    EXPECT_EQ(task.status, "completed");
    EXPECT_EQ(task.result_text, "`kestrum 401 0 plain` finished in " + (dir.path() / "project").string() + ".\n\nLast lines:\n" + tail);
    EXPECT_EQ(column(id, "status"), "completed");
    EXPECT_EQ(column(id, "engine"), "kestrum");

    ASSERT_TRUE(audit::drain_deferred(std::chrono::seconds(10)));
    auto conn = db_state->lock();
    auto entries = audit::read_chain(conn);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action_type, "kestrum_job");
    EXPECT_EQ(entries[0].target, "kestrum_run_ticket");
    EXPECT_EQ(entries[0].detail, "kestrum 401 0 plain in " + (dir.path() / "project").string());
    EXPECT_EQ(entries[0].outcome, "completed (exit 0)");
}

TEST_F(KestrumJobs, ExitCodesStartFailuresStandardErrorAndLongLines) {
    std::string failed = start(request(1, 3, "stderr", "A"));
    ASSERT_TRUE(wait_run_over(failed));
    EXPECT_EQ(job(failed).status, "failed");
    EXPECT_EQ(job(failed).exit, 3);
    auto lines = lines_of(failed);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), (std::set<std::string>{"line 1", "err line"}));
    EXPECT_TRUE(live(failed).error_message.starts_with("`kestrum 1 3 stderr` exited with code 3.\n\nLast lines:\n")) << live(failed).error_message;
    EXPECT_EQ(live(failed).result_text, "");
    EXPECT_EQ(live(failed).status, "failed");

    std::string long_line = start(request(0, 0, "long", "B"));
    ASSERT_TRUE(wait_run_over(long_line));
    EXPECT_EQ(lines_of(long_line), (std::vector<std::string>{std::string(kestrum::pipeline::CHILD_LINE_MAX_CHARS, 'a'), "after"}));
    EXPECT_EQ(job(long_line).log.front().size(), 2000u);
    std::string breaks = start(request(0, 0, "breaks", "D"));
    ASSERT_TRUE(wait_run_over(breaks));
    EXPECT_EQ(lines_of(breaks), (std::vector<std::string>{"a", "b", "c"}));

    auto missing = request(0, 0, "plain", "C");
    missing.program = dir.path() / "nope" / "kestrum";
    std::string unstarted = start(missing);
    ASSERT_TRUE(wait_run_over(unstarted));
    EXPECT_EQ(job(unstarted).status, "failed");
    EXPECT_FALSE(job(unstarted).exit);
    EXPECT_EQ(live(unstarted).error_message, "Couldn't start " + missing.program.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(live(unstarted).result_text, "");
}

bool process_gone(int pid) {
    std::string stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

// A killed process is gone only once the kernel has run it again, which a loaded machine may
// put off for a moment after the signal.
bool process_ends(int pid) {
    for (int i = 0; i < 2000; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(KestrumJobs, WhatTheProgramLeavesRunningEndsWithIt) {
    std::string id = start(request(0, 0, "grandchild"));
    ASSERT_TRUE(wait_run_over(id));
    EXPECT_EQ(job(id).status, "completed");
    auto lines = lines_of(id);
    ASSERT_EQ(lines.size(), 1u);
    int grandchild = std::stoi(lines[0].substr(11));
    EXPECT_TRUE(process_ends(grandchild)) << "the grandchild outlived the job: "
                                          << test::read_file(fs::path("/proc") / std::to_string(grandchild) / "stat");
}

TEST_F(KestrumJobs, OutputAfterTheExitIsReadForHalfASecondOfTheProcessClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    // The clock stands still: a line that comes after the exit is still taken.
    auto kept_flag = dir.path() / "kept";
    auto kept = request(0, 0, "late", "K");
    kept.args.push_back(kept_flag.string());
    std::string id = start(kept);
    ASSERT_TRUE(events.wait_for([&](const auto& e) { return e.name == "bg-task-log" && e.payload["id"] == id; }));
    test::write_file(kept_flag, "");
    ASSERT_TRUE(wait_run_over(id));
    EXPECT_EQ(lines_of(id).back(), "late");

    // Half a second after the exit the runner stops reading, and the clean-up ends the
    // process that was holding the output.
    auto dropped_flag = dir.path() / "dropped";
    auto dropped = request(0, 0, "late", "L");
    dropped.args.push_back(dropped_flag.string());
    id = start(dropped);
    ASSERT_TRUE(events.wait_for([&](const auto& e) { return e.name == "bg-task-log" && e.payload["id"] == id; }));
    int grandchild = std::stoi(lines_of(id).at(0).substr(3));
    bool over = false;
    for (int i = 0; i < 2000 && !over; ++i) {
        clock->advance(std::chrono::milliseconds(100));
        auto tokens = manager->tokens.lock();
        over = !tokens->contains(id);
        if (!over) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(over);
    EXPECT_TRUE(process_ends(grandchild));
    test::write_file(dropped_flag, "");
    EXPECT_EQ(lines_of(id), (std::vector<std::string>{"bg " + std::to_string(grandchild)}));
    EXPECT_EQ(job(id).status, "completed");
}

TEST_F(KestrumJobs, CancellingStopsTheWholeGroup) {
    std::string id = start(request(2, 0, "hang"));
    ASSERT_TRUE(events.wait_for([&](const auto& e) { return e.name == "bg-task-log" && e.payload["line"] == "ready"; }));
    auto lines = lines_of(id);
    pid_t leader = std::stoi(lines[2].substr(7));
    EXPECT_EQ(live_members(leader).size(), 2u) << "the script and its sleeping child";
    EXPECT_TRUE(kestrum::pipeline::lock_child_groups()->contains(leader));

    ASSERT_TRUE(cancel_task(app, id));
    ASSERT_TRUE(wait_run_over(id));
    EXPECT_TRUE(live_members(leader).empty());
    EXPECT_FALSE(kestrum::pipeline::lock_child_groups()->contains(leader));
    EXPECT_EQ(job(id).status, "cancelled");
    EXPECT_FALSE(job(id).exit);
    EXPECT_EQ(job(id).log.back(), "[QIR] job cancelled: the kestrum process and its children were stopped");
    EXPECT_EQ(live(id).status, "cancelled");
    EXPECT_EQ(live(id).result_text, "");
    EXPECT_EQ(live(id).error_message, fmt::format("`kestrum 2 0 hang` was cancelled; its processes were stopped.\n\nLast lines:\n"
                                                "line 1\nline 2\nleader {}\nready\n"
                                                "[QIR] job cancelled: the kestrum process and its children were stopped", leader));
}

TEST_F(KestrumJobs, OneRunningJobPerTicket) {
    std::string first = start(request(0, 0, "hang"));
    auto refused = start_kestrum_job(app, request(0, 0, "plain"));
    EXPECT_EQ(refused, Result<std::string>(fail(fmt::format(
                           "`kestrum 0 0 hang` is already running for this ticket (job {}); follow it with kestrum_status or cancel it first.",
                           first))));
    EXPECT_TRUE(start_kestrum_job(app, request(0, 0, "plain", "T-2"))) << "another ticket starts";
    ASSERT_TRUE(cancel_task(app, first));
    ASSERT_TRUE(wait_run_over(first));
    std::string again = start(request(0, 0, "plain"));
    EXPECT_NE(again, first);
}

TEST_F(KestrumJobs, AFailedRowInsertFreesTheTicket) {
    {
        auto conn = db_state->lock();
        ASSERT_TRUE(db::exec(conn, "CREATE TRIGGER refuse BEFORE INSERT ON background_tasks BEGIN SELECT RAISE(ABORT, 'no room'); END"));
    }
    auto refused = start_kestrum_job(app, request(0, 0, "plain"));
    EXPECT_EQ(refused, Result<std::string>(fail("no room")));
    {
        auto jobs = kestrum_jobs::lock_job_registry();
        ASSERT_EQ(jobs->size(), 1u);
        EXPECT_EQ(jobs->begin()->second.status, "failed");
        EXPECT_FALSE(jobs->begin()->second.exit);
    }
    EXPECT_TRUE(manager->tasks.lock()->empty());
    EXPECT_TRUE(events.named("bg-task-created").empty());
    {
        auto conn = db_state->lock();
        ASSERT_TRUE(db::exec(conn, "DROP TRIGGER refuse"));
    }
    std::string id = start(request(0, 0, "plain"));
    ASSERT_TRUE(wait_run_over(id));
}

TEST_F(KestrumJobs, FinishedEntriesArePrunedToTheNewestFortyNine) {
    std::vector<std::string> finished;
    {
        auto jobs = kestrum_jobs::lock_job_registry();
        for (int i = 0; i < 60; ++i) {
            std::string id = fmt::format("old-{:02}", i);
            (*jobs)[id] = kestrum_jobs::KestrumJob{.job_id = id, .status = i % 2 ? "completed" : "failed",
                                                    .key = id, .sequence = kestrum_jobs::next_job_sequence()};
        }
        (*jobs)["still-running"] = kestrum_jobs::KestrumJob{.job_id = "still-running", .status = "running",
                                                             .key = "other", .sequence = 0};
    }
    std::string id = start(request(0, 0, "hang"));
    {
        auto jobs = kestrum_jobs::lock_job_registry();
        EXPECT_EQ(jobs->size(), 49u + 2u);
        for (int i = 0; i < 11; ++i) EXPECT_FALSE(jobs->contains(fmt::format("old-{:02}", i)));
        for (int i = 11; i < 60; ++i) EXPECT_TRUE(jobs->contains(fmt::format("old-{:02}", i)));
        EXPECT_TRUE(jobs->contains("still-running"));
    }
    ASSERT_TRUE(cancel_task(app, id));
    ASSERT_TRUE(wait_run_over(id));
    // 50 finished now; the next start removes one.
    std::string next = start(request(0, 0, "plain", "T-9"));
    EXPECT_FALSE(kestrum_jobs::lock_job_registry()->contains("old-11"));
    EXPECT_TRUE(kestrum_jobs::lock_job_registry()->contains(id));
    ASSERT_TRUE(wait_run_over(next));
}

TEST_F(KestrumJobs, OutputLinesAreThrottledToOneProgressEventPerQuarterSecond) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    {
        auto live_tasks = manager->tasks.lock();
        (*live_tasks)["job"].id = "job";
        (*live_tasks)["job"].progress_label = "Starting";
        auto conn = db_state->lock();
        ASSERT_TRUE(insert_task_row(conn, "job", "J", "", "kestrum", "p", {}, {}, {}, {}));
        ASSERT_TRUE(update_progress_row(conn, "job", "running", 5, "Starting"));
    }
    kestrum_jobs::lock_job_registry()->emplace("job", kestrum_jobs::KestrumJob{.job_id = "job", .status = "running"});
    JobOutputContext context{"job", {}, &app, clock->steady_now() - std::chrono::seconds(1)};
    auto progress_count = [&] { return events.named("bg-task-progress").size(); };

    on_kestrum_job_output(context, std::string(300, 'x'));
    ASSERT_EQ(progress_count(), 1u) << "the first line always reports";
    EXPECT_EQ(events.named("bg-task-progress")[0].payload,
              (nlohmann::json{{"id", "job"}, {"status", "running"}, {"progress", 50}, {"progress_label", std::string(120, 'x')}}));
    clock->advance(std::chrono::milliseconds(100));
    on_kestrum_job_output(context, "second");
    EXPECT_EQ(progress_count(), 1u);
    EXPECT_EQ(live("job").progress_label, std::string(120, 'x'));
    clock->advance(std::chrono::milliseconds(149));
    on_kestrum_job_output(context, "third");
    EXPECT_EQ(progress_count(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    std::string wide;
    for (int i = 0; i < 120; ++i) wide += "\u00e9";  // 120 characters, 240 bytes
    on_kestrum_job_output(context, wide);
    EXPECT_EQ(progress_count(), 2u);
    EXPECT_EQ(live("job").progress_label, wide);
    EXPECT_EQ(events.named("bg-task-log").size(), 4u);
    EXPECT_EQ(column("job", "progress_label"), "Starting") << "only the live entry changes";
    EXPECT_EQ(column("job", "progress"), "5");

    for (int i = 0; i < 60; ++i) on_kestrum_job_output(context, fmt::format("more {}", i));
    EXPECT_EQ(context.tail.size(), 40u);
    EXPECT_EQ(context.tail.front(), "more 20");
    EXPECT_EQ(job("job").log.size(), 64u);
}

TEST_F(KestrumJobs, TheStateOfAnUnknownJobIsIgnoredAndNoneClearsTheCode) {
    kestrum_jobs::lock_job_registry()->emplace("j", kestrum_jobs::KestrumJob{.job_id = "j", .status = "running", .exit = 4});
    set_kestrum_job_state("unknown", "failed", 1);
    EXPECT_EQ(kestrum_jobs::lock_job_registry()->size(), 1u);
    set_kestrum_job_state("j", "failed", std::nullopt);
    EXPECT_EQ(job("j").status, "failed");
    EXPECT_FALSE(job("j").exit);
}

TEST_F(KestrumJobs, OutputLinesReachTheEventStream) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    std::string id = start(request(3, 0, "plain"));
    ASSERT_TRUE(wait_run_over(id));
    ASSERT_TRUE(ui.wait_for([&](const auto& e) { return e.name == "bg-task-completed" && e.data["id"] == id; }));
    std::vector<nlohmann::json> logs;
    for (const auto& e : ui.events())
        if (e.name == "bg-task-log") logs.push_back(e.data);
    EXPECT_EQ(logs, (std::vector<nlohmann::json>{{{"id", id}, {"line", "line 1"}}, {{"id", id}, {"line", "line 2"}},
                                                 {{"id", id}, {"line", "line 3"}}}));
}

TEST(KestrumCommandLine, ArgumentsWithWhiteSpaceOrNothingAreQuoted) {
    struct Case {
        std::vector<std::string> args;
        std::string shown;
    } cases[] = {
        {{}, "kestrum"},
        {{"run", "--ticket", "T-1"}, "kestrum run --ticket T-1"},
        {{"intake", "fix the \"login\" bug"}, R"(kestrum intake "fix the \"login\" bug")"},
        {{""}, R"(kestrum "")"},
        {{"a\tb", "c\\d e"}, R"(kestrum "a\tb" "c\\d e")"},
        {{"line\nbreak"}, R"(kestrum "line\nbreak")"},
        {{"no\u00a0break"}, "kestrum \"no\u00a0break\""},
        {{"back\\slash"}, "kestrum back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(kestrum_jobs::display_command_line(c.args), c.shown);
}

}  // namespace
}  // namespace qir::tasks
