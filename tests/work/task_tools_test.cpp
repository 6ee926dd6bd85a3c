// The chat's background-task tools as the executor runs them: a subtask parented to the task
// whose run calls it, and progress refused outside a task.
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "work/task_world.hpp"
#include "work/tasks_lifecycle.hpp"

namespace qir::tasks {
namespace {

using test::TaskWorld;

TEST_F(TaskWorld, ABackgroundTaskStartedInsideATaskIsItsSubtask) {
    test::EventLog events(app);
    auto parent = create_task(app, {.title = "parent", .prompt = "p", .task_type = "general"});
    ASSERT_TRUE(parent) << parent.error();
    auto run = cloud_llm::run_builtin_tool("qir_background_task", {{"title", "child"}, {"prompt", "do the child"}, {"task_type", "report"}},
                                           "bg-task-" + *parent, app);
    ASSERT_EQ(run.kind, cloud_llm::ToolRun::Kind::Done) << run.text;
    auto answer = nlohmann::json::parse(run.text);
    const std::string child = answer["task_id"];
    EXPECT_EQ(answer["title"], "child");
    ASSERT_TRUE(events.wait_for([&](const test::EventLog::Seen& e) { return e.name == "bg-task-created" && e.payload["task"]["id"] == child && e.payload["task"]["parent_id"] == *parent; }));
    auto rows = list_tasks(db_state->lock());
    ASSERT_TRUE(rows);
    auto found = std::ranges::find_if(*rows, [&](const BackgroundTask& t) { return t.id == child; });
    ASSERT_NE(found, rows->end());
    EXPECT_EQ(found->parent_id, *parent);
    EXPECT_EQ(found->task_type, "report");

    auto bad = cloud_llm::run_builtin_tool("qir_background_task", {{"title", "t"}, {"prompt", "p"}, {"task_type", "poem"}}, "chat", app);
    EXPECT_EQ(bad.kind, cloud_llm::ToolRun::Kind::Failed);
    EXPECT_EQ(bad.text, "task_type must be one of: site_build, report, research, document, general");
}

TEST_F(TaskWorld, ProgressOutsideATaskFailsPlainly) {
    auto run = cloud_llm::run_builtin_tool("qir_update_task_progress", {{"progress", 50}, {"label", "half"}}, "chat-1", app);
    EXPECT_EQ(run.kind, cloud_llm::ToolRun::Kind::Failed);
    EXPECT_EQ(run.text, "qir_update_task_progress is only available inside a background task.");
}

}  // namespace
}  // namespace qir::tasks
