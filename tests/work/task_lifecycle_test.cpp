// The life of a background task against a real SQLCipher database and an engine double:
// admission and the start order of waiting tasks, the roll-up of subtasks, cancellation,
// completion with its notification and interaction-log row, a progress report after the end,
// and what creation records.
#include "work/tasks.hpp"

#include "rt/runtime.hpp"
#include "support/sqlite_probe.hpp"
#include "turns/run_scope.hpp"
#include "work/task_world.hpp"
#include "work/tasks_lifecycle.hpp"

#include <gtest/gtest.h>

namespace qir::tasks {
namespace {

using test::TaskWorld;

std::string origin(const std::string& id) { return conversation_key(id); }

TEST(TaskTypes, TheFiveChatTypesTrimmedOthersRefused) {
    const std::string refusal = "task_type must be one of: site_build, report, research, document, general";
    struct Case {
        std::optional<std::string> given;
        Result<std::string> expected;
    } cases[] = {
        {std::nullopt, "general"}, {"", "general"}, {" \t ", "general"}, {" report ", "report"}, {"site_build", "site_build"},
        {"Report", fail(refusal)}, {"kestrum", fail(refusal)}, {"ai_farm", fail(refusal)},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_task_type(c.given), c.expected) << c.given.value_or("<none>");
}

TEST_F(TaskWorld, CapacityComesFromMaxLiveAgents) {
    EXPECT_EQ(max_live_agents(app), 8u) << "no setting";
    struct Case {
        std::string settings;
        std::size_t capacity;
    } cases[] = {
        {R"({"maxLiveAgents": 0})", 1},   {R"({"maxLiveAgents": 1})", 1},     {R"({"maxLiveAgents": 63})", 63},
        {R"({"maxLiveAgents": 64})", 64}, {R"({"maxLiveAgents": 200})", 64},  {R"({"maxLiveAgents": -3})", 8},
        {R"({"maxLiveAgents": 2.5})", 8}, {R"({"maxLiveAgents": "4"})", 8},   {R"({"maxLiveAgents": 4.0})", 8},
        {R"({})", 8},                     {"not json", 8},                    {R"([4])", 8},
    };
    for (const auto& c : cases) {
        set_qir_settings(c.settings);
        EXPECT_EQ(max_live_agents(app), c.capacity) << c.settings;
    }
}

TEST_F(TaskWorld, AtMostThreeTopLevelTasksStartAndTheFourthStartsWhenOneEnds) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(create({.title = "T" + std::to_string(i), .prompt = "p", .task_type = "general"}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine->wait_call(origin(ids[i])));
    EXPECT_EQ(live(ids[3]).status, "pending");
    EXPECT_EQ(live(ids[3]).progress_label, "Queued");
    EXPECT_FALSE(engine->call_of(origin(ids[3])));

    // A subtask is not held back by the three top-level tasks while capacity remains.
    std::string sub = create({.title = "S", .prompt = "p", .task_type = "general", .parent_id = ids[0]});
    ASSERT_TRUE(engine->wait_call(origin(sub)));
    EXPECT_EQ(live(ids[3]).status, "pending");

    engine->answer(origin(ids[1]), std::string("done"));
    ASSERT_TRUE(events.wait_completed(ids[1]));
    ASSERT_TRUE(engine->wait_call(origin(ids[3]))) << "the waiting task did not start";
    EXPECT_EQ(live(ids[3]).status, "running");
}

TEST_F(TaskWorld, AFreedPlaceGoesToAWaitingSubtaskBeforeAnOlderTopLevelTask) {
    set_qir_settings(R"({"maxLiveAgents": 2})");
    std::string a = create({.title = "A", .prompt = "p", .task_type = "general"});
    std::string b = create({.title = "B", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(engine->wait_call(origin(a)));
    ASSERT_TRUE(engine->wait_call(origin(b)));
    std::string top = create({.title = "Top", .prompt = "p", .task_type = "general"});
    std::string sub = create({.title = "Sub", .prompt = "p", .task_type = "general", .parent_id = a});
    EXPECT_EQ(live(top).status, "pending");
    EXPECT_EQ(live(sub).status, "pending") << "a subtask waits too when capacity is used up";

    engine->answer(origin(b), std::string("done"));
    ASSERT_TRUE(engine->wait_call(origin(sub)));
    EXPECT_EQ(live(top).status, "pending");
}

TEST_F(TaskWorld, AmongWaitingTopLevelTasksTheSmallerCreationTimeStartsFirst) {
    set_qir_settings(R"({"maxLiveAgents": 1})");
    std::string a = create({.title = "A", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(engine->wait_call(origin(a)));
    std::string first = create({.title = "First", .prompt = "p", .task_type = "general"});
    std::string second = create({.title = "Second", .prompt = "p", .task_type = "general"});
    {
        // The creation order and the time order disagree: the time decides.
        auto live_tasks = manager->tasks.lock();
        live_tasks->at(second).created_at = "2000-01-01T00:00:00+00:00";
    }
    engine->answer(origin(a), std::string("done"));
    ASSERT_TRUE(engine->wait_call(origin(second)));
    EXPECT_EQ(live(first).status, "pending");
}

// Outcomes of the parent's own run and of its three subtasks, and what the parent ends as.
struct RollUpCase {
    const char* name;
    Result<std::string> parent;
    Result<std::string> subs[3];
    std::string status, result, error;
    std::vector<std::pair<std::string, std::string>> notified_after_parent_run;
};

class RollUp : public TaskWorld, public ::testing::WithParamInterface<RollUpCase> {};

TEST_P(RollUp, TheParentKeepsItsResultAndNoFailureBecomesSuccess) {
    const RollUpCase& c = GetParam();
    std::string parent = create({.title = "P", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(engine->wait_call(origin(parent)));
    std::string subs[3];
    for (int i = 0; i < 3; ++i) {
        subs[i] = create({.title = "S" + std::to_string(i), .prompt = "p", .task_type = "general", .parent_id = parent});
        ASSERT_TRUE(engine->wait_call(origin(subs[i])));
    }
    engine->answer(origin(parent), c.parent);
    ASSERT_TRUE(notifier->wait_count(1));
    notifier->taken();

    update_progress(app, subs[1], "running", 40, "halfway");
    update_progress(app, subs[2], "running", 10, "started");
    engine->answer(origin(subs[0]), c.subs[0]);
    // (100 + 40 + 10) / 3; the parent goes back to "running" while subtasks remain.
    ASSERT_TRUE(events.wait_for([&](const test::EventLog::Seen& e) {
        return e.name == "bg-task-progress" && e.text == R"({"id":")" + parent + R"(","progress":50,"progress_label":"Subtasks: 50% overall","status":"running"})";
    }));
    engine->answer(origin(subs[1]), c.subs[1]);
    ASSERT_TRUE(events.wait_completed(subs[1]));
    engine->answer(origin(subs[2]), c.subs[2]);
    ASSERT_TRUE(events.wait_for([&](const test::EventLog::Seen& e) {
        return e.name == "bg-task-completed" && e.payload["id"] == parent && e.payload["result_text"] == c.result;
    }));

    auto ended = live(parent);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.result_text, c.result);
    EXPECT_EQ(ended.error_message, c.error);
    EXPECT_EQ(column(parent, "status"), c.status);
    EXPECT_EQ(column(parent, "result_text"), c.result);
    EXPECT_EQ(column(parent, "error_message"), c.error);
    ASSERT_TRUE(notifier->wait_count(c.notified_after_parent_run.size()));
    EXPECT_EQ(notifier->taken(), c.notified_after_parent_run);
}

const std::string SOME_FAILED = "Completed (some subtasks failed)";
const std::string ALL_DONE = "All subtasks completed";

INSTANTIATE_TEST_SUITE_P(Cases, RollUp, ::testing::Values(
    RollUpCase{"AllSucceed", std::string("Parent done"), {std::string("1"), std::string("2"), std::string("3")},
               "completed", "Parent done\n\n" + ALL_DONE, "", {{"QIR Background Task", "\"P\" finished successfully"}}},
    RollUpCase{"OneSubtaskFails", std::string("Parent done"), {std::string("1"), fail("broke"), std::string("3")},
               "failed", "Parent done\n\n" + SOME_FAILED, SOME_FAILED,
               {{"QIR Background Task", "\"S1\" failed"}, {"QIR Background Task", "\"P\" failed"}}},
    RollUpCase{"TheParentsOwnRunFailed", fail("engine down"), {std::string("1"), std::string("2"), std::string("3")},
               "failed", ALL_DONE, "engine down", {{"QIR Background Task", "\"P\" failed"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskWorld, CancellingAPendingTaskEndsItAtOnceAndOnlyOnce) {
    set_qir_settings(R"({"maxLiveAgents": 1})");
    std::string running = create({.title = "R", .prompt = "p", .task_type = "general"});
    std::string waiting = create({.title = "W", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(engine->wait_call(origin(running)));

    ASSERT_TRUE(cancel_task(app, waiting));
    auto ended = live(waiting);
    EXPECT_EQ(ended.status, "cancelled");
    EXPECT_EQ(ended.error_message, "Cancelled before start");
    EXPECT_EQ(ended.progress, 0) << "the live entry keeps its progress";
    EXPECT_EQ(column(waiting, "status"), "cancelled");
    EXPECT_EQ(column(waiting, "progress"), "100");
    EXPECT_EQ(cancel_task(app, waiting), Result<void>(fail("Task not found or already completed")));
    EXPECT_EQ(cancel_task(app, "task-unknown"), Result<void>(fail("Task not found or already completed")));
    EXPECT_FALSE(engine->call_of(origin(waiting))) << "a cancelled task must never start";

    // A running task is cancelled through its run.
    ASSERT_TRUE(cancel_task(app, running));
    ASSERT_TRUE(wait_run_over(running));
    EXPECT_EQ(live(running).status, "cancelled");
    EXPECT_EQ(live(running).error_message, "Cancelled by user");
    EXPECT_EQ(cancel_task(app, running), Result<void>(fail("Task not found or already completed")));
}

// An App that ends while a task's engine is still asked: the end stops the run and waits for
// it, so the cancellation reaches the App's database before it closes and no call is left open.
TEST_F(TaskWorld, AnAppEndingMidRunStopsTheRunAndWaitsForIt) {
    const std::filesystem::path home = dir.path() / "ending";
    std::filesystem::create_directories(home);
    auto ending = std::make_unique<shell::App>(shell::Paths{home, home / "logs"});
    {
        auto opened = db::open_encrypted(home / "qir_cache.db", db_key);
        ASSERT_TRUE(opened) << opened.error().message;
        ASSERT_TRUE(db::migrate_schema(opened->get()));
        db::manage(*ending, std::move(*opened));
    }
    ending->state().manage(std::make_shared<TaskManagerState>());
    ending->state().manage<shell::Notifier>(std::make_shared<test::RecordingNotifier>());
    auto asked = std::make_shared<test::EngineDouble>();
    asked->install(*ending);
    auto id = create_task(*ending, {.title = "Long", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(asked->wait_call(origin(*id)));

    ending.reset();
    EXPECT_EQ(asked->active(), 0u) << "the engine's call is still open";
    auto reopened = db::open_encrypted(home / "qir_cache.db", db_key);
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(test::query_text(reopened->get(), "SELECT status || ':' || error_message FROM background_tasks WHERE id = '" + *id + "'"),
              "cancelled:Cancelled by user");
}

TEST_F(TaskWorld, CompletionWritesTheRowEventNotificationAndInteraction) {
    std::string id = create({.title = "Report \"Q3\"", .prompt = "p", .task_type = "report"});
    ASSERT_TRUE(engine->wait_call(origin(id)));
    update_progress(app, id, "running", 30, "thinking");
    engine->answer(origin(id), fail("model refused"));
    ASSERT_TRUE(wait_run_over(id));

    EXPECT_EQ(live(id).progress, 30);
    EXPECT_EQ(column(id, "progress"), "100");
    EXPECT_EQ(column(id, "status"), "failed");
    EXPECT_EQ(column(id, "error_message"), "model refused");
    EXPECT_NE(column(id, "started_at"), "<null>");
    EXPECT_NE(column(id, "completed_at"), "<null>");
    auto completed = events.named("bg-task-completed").back();
    EXPECT_EQ(completed.text, R"({"error_message":"model refused","id":")" + id + R"(","result_text":"","status":"failed"})");
    EXPECT_EQ(notifier->taken(), (std::vector<std::pair<std::string, std::string>>{{"QIR Background Task", "\"Report \"Q3\"\" failed"}}));

    auto conn = db_state->lock();
    auto stmt = db::Statement::prepare(conn, "SELECT interaction_type, entity_type, entity_id, entity_name, metadata_json FROM interaction_log");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(stmt->column_text(0), "task_completed");
    EXPECT_EQ(stmt->column_text(1), "task");
    EXPECT_EQ(stmt->column_text(2), id);
    EXPECT_EQ(stmt->column_text(3), "Report \"Q3\"");
    EXPECT_EQ(stmt->column_text(4), R"({"status":"failed"})");
}

// A run's last progress report can come after its end (a Kestrum Lite run's step racing its
// completion): it must not set the ended task back to running, in the list or in its row.
// (A parent's roll-up does set it back to running: that goes through update_progress.)
TEST_F(TaskWorld, AProgressReportAfterTheEndChangesNothing) {
    std::string id = create({.title = "Late", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(engine->wait_call(origin(id)));
    report_progress(app, id, 30, "planning");
    EXPECT_EQ(live(id).progress, 30);
    EXPECT_EQ(live(id).progress_label, "planning");
    engine->answer(origin(id), fail("model refused"));
    ASSERT_TRUE(wait_run_over(id));
    const std::size_t progress_events = events.named("bg-task-progress").size();
    const auto before = live(id);
    const std::string row_progress = column(id, "progress");

    report_progress(app, id, 60, "building");
    EXPECT_EQ(live(id).status, "failed");
    EXPECT_EQ(live(id).progress, before.progress);
    EXPECT_EQ(live(id).progress_label, before.progress_label);
    EXPECT_EQ(column(id, "status"), "failed");
    EXPECT_EQ(column(id, "progress"), row_progress);
    EXPECT_EQ(column(id, "error_message"), "model refused");
    EXPECT_EQ(events.named("bg-task-progress").size(), progress_events) << "an ended task was announced as running";
}

TEST_F(TaskWorld, CreationRecordsTheTaskItsWorkspaceAndItsOrigin) {
    std::string parent = create({.title = "P", .prompt = "p", .task_type = "general",
                                 .workspace = TaskWorkspace{"/repo", "ws-1"}, .engine = "codex", .unattended = true});
    ASSERT_TRUE(engine->wait_call(origin(parent)));
    EXPECT_TRUE(parent.starts_with("task-"));
    EXPECT_EQ(parent.size(), 5u + 36u);
    EXPECT_TRUE(run_scope::is_unattended_task(parent));
    EXPECT_EQ(run_scope::unattended_runs.load(), 1u) << "counted while its engine runs";
    EXPECT_EQ(engine->call_of(origin(parent))->folder, "/repo");
    {
        auto live_tasks = manager->tasks.lock();
        live_tasks->at(parent).worktree_path = "/repo/.qir-worktrees/x";
    }

    std::string sub = create({.title = "S", .prompt = "p", .task_type = "general", .parent_id = parent, .engine = "  "});
    auto task = live(sub);
    EXPECT_EQ(task.workspace_path, "/repo/.qir-worktrees/x") << "a subtask works in its parent's worktree";
    EXPECT_EQ(task.workspace_id, "ws-1");
    EXPECT_FALSE(task.engine) << "a blank engine is none";
    EXPECT_FALSE(run_scope::is_unattended_task(sub));
    ASSERT_TRUE(engine->wait_call(origin(sub)));
    EXPECT_EQ(run_scope::unattended_runs.load(), 1u) << "an attended run is not counted";
    engine->answer(origin(parent), std::string("done"));
    ASSERT_TRUE(wait_run_over(parent));
    EXPECT_EQ(run_scope::unattended_runs.load(), 0u);
    EXPECT_EQ(column(sub, "parent_id"), parent);
    EXPECT_EQ(column(sub, "engine"), "<null>");
    EXPECT_EQ(column(parent, "engine"), "codex");
    EXPECT_EQ(column(sub, "description"), "");

    auto created = events.named("bg-task-created");
    ASSERT_EQ(created.size(), 2u);
    std::string keys;
    auto record = nlohmann::ordered_json::parse(created[1].text);
    for (auto& [key, value] : record["task"].items()) keys += key + " ";
    EXPECT_EQ(keys, "id title description task_type prompt status progress progress_label result_text error_message created_at "
                    "started_at completed_at parent_id workspace_id workspace_path engine worktree_path branch_name ");
    EXPECT_EQ(created[1].payload["task"]["status"], "pending");
    EXPECT_EQ(created[1].payload["task"]["progress_label"], "Queued");
}

TEST_F(TaskWorld, AFailedInsertLeavesNoTaskBehind) {
    {
        auto conn = db_state->lock();
        ASSERT_TRUE(db::exec(conn, "CREATE TRIGGER refuse BEFORE INSERT ON background_tasks BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
    }
    auto created = create_task(app, {.title = "T", .prompt = "p", .task_type = "general", .unattended = true});
    EXPECT_EQ(created, Result<std::string>(fail("disk says no")));
    EXPECT_TRUE(manager->tasks.lock()->empty());
    EXPECT_TRUE(manager->tokens.lock()->empty());
    EXPECT_TRUE(events.named("bg-task-created").empty());
}

}  // namespace
}  // namespace qir::tasks

namespace qir::tasks {
namespace {

TEST_F(TaskWorld, SubtasksEndingTogetherCompleteTheirParentOnce) {
    // Live entries without runs, so that every subtask can be ended at the same moment.
    constexpr int SUBTASKS = 8;
    {
        auto live_tasks = manager->tasks.lock();
        auto& parent = (*live_tasks)["parent"];
        parent.id = "parent";
        parent.status = "completed";
        parent.result_text = "mine";
        for (int i = 0; i < SUBTASKS; ++i) {
            std::string id = "sub-" + std::to_string(i);
            auto& sub = (*live_tasks)[id];
            sub.id = sub.title = id;
            sub.status = "running";
            sub.parent_id = "parent";
        }
    }
    std::vector<std::jthread> enders;
    std::atomic<bool> go{false};
    for (int i = 0; i < SUBTASKS; ++i)
        enders.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            complete_task(app, "sub-" + std::to_string(i), "completed", "done", "");
        });
    go = true;
    enders.clear();

    int parent_completions = 0;
    for (const auto& e : events.named("bg-task-completed")) parent_completions += e.payload["id"] == "parent";
    EXPECT_EQ(parent_completions, 1);
    EXPECT_EQ(live("parent").status, "completed");
    EXPECT_EQ(live("parent").result_text, "mine\n\nAll subtasks completed");
    EXPECT_EQ(live("parent").progress, 100);
}

}  // namespace
}  // namespace qir::tasks
