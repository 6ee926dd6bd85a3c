// Kestrum Lite runs tracked as tasks on a real SQLCipher file: registration, the worktree,
// the finish, and a registration whose insert fails.
#include "support/sqlite_probe.hpp"
#include "work/task_world.hpp"
#include "work/tasks_lifecycle.hpp"
#include "work/tasks_tracking.hpp"

namespace qir::tasks {
namespace {

using test::TaskWorld;

std::optional<BackgroundTask> tracked_row(db::DbState& database, const std::string& id) {
    auto rows = list_tasks(database.lock());
    if (!rows) return std::nullopt;
    for (auto& row : *rows)
        if (row.id == id) return row;
    return std::nullopt;
}

TEST_F(TaskWorld, AKestrumLiteRunShowsAsARunningTaskUntilItFinishes) {
    test::EventLog events(app);
    auto first = register_kestrum_lite_task(app, "Lite run", "fix the header", dir.path() / "repo");
    auto second = register_kestrum_lite_task(app, "Lite run", "fix the header", dir.path() / "repo");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(first->id, second->id);
    EXPECT_TRUE(first->id.starts_with("task-"));

    auto row = tracked_row(*db_state, first->id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "running");
    EXPECT_EQ(row->progress, 2);
    EXPECT_EQ(row->task_type, "kestrum_lite");
    EXPECT_EQ(row->prompt, "fix the header");
    EXPECT_EQ(row->engine, "kestrum_lite");
    EXPECT_EQ(row->workspace_path, (dir.path() / "repo").string());
    auto created = events.named("bg-task-created");
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].payload["task"]["id"], first->id);
    EXPECT_EQ(created[0].payload["task"]["progress_label"], "Starting");

    // The worktree goes into the row and the live entry; an id only in the table still gets its row.
    record_worktree(app, first->id, dir.path() / "wt", "lite/1");
    manager->tasks.lock()->erase(second->id);
    record_worktree(app, second->id, dir.path() / "wt2", "lite/2");
    EXPECT_EQ(manager->tasks.lock()->at(first->id).branch_name, "lite/1");
    EXPECT_EQ(tracked_row(*db_state, first->id)->worktree_path, (dir.path() / "wt").string());
    EXPECT_EQ(tracked_row(*db_state, second->id)->branch_name, "lite/2");
    record_worktree(app, "task-unknown", dir.path() / "x", "b");  // changes nothing, fails nothing

    // Cancelling through the command fires the run's token; finishing drops it.
    ASSERT_TRUE(cancel_task(app, first->id));
    EXPECT_TRUE(first->token.stop_requested());
    finish_tracked_task(app, first->id, "cancelled", "", "Cancelled by user");
    EXPECT_FALSE(manager->tokens.lock()->contains(first->id));
    EXPECT_EQ(tracked_row(*db_state, first->id)->status, "cancelled");
    ASSERT_TRUE(events.wait_completed(first->id));
    finish_tracked_task(app, second->id, "completed", "done", "");
    EXPECT_TRUE(manager->tokens.lock()->empty());
}

// Whoever hears "bg-task-completed" and cancels (the page's button, still shown) is told the
// task is done, and no token fires: the token is dropped before the completion goes out.
TEST_F(TaskWorld, ACancelOnceTheFinishIsAnnouncedFindsTheTaskDone) {
    auto run = register_kestrum_lite_task(app, "Lite run", "fix the header", dir.path() / "repo");
    ASSERT_TRUE(run) << run.error();
    std::optional<Result<void>> answered;
    const auto listener = app.events().listen([&](const shell::Event& event) {
        if (event.name == "bg-task-completed") answered.emplace(cancel_task(app, run->id));
    });
    finish_tracked_task(app, run->id, "completed", "done", "");
    app.events().unlisten(listener);
    ASSERT_TRUE(answered) << "no completion was announced";
    ASSERT_FALSE(*answered) << "the cancel of a finished run was accepted";
    EXPECT_EQ(answered->error(), NOT_FOUND_OR_DONE);
    EXPECT_FALSE(run->token.stop_requested());
    EXPECT_EQ(tracked_row(*db_state, run->id)->status, "completed");
}

TEST_F(TaskWorld, ARegistrationWhoseInsertFailsRecordsNothing) {
    test::EventLog events(app);
    test::run_sql(db_state->lock(), "DROP TABLE background_tasks");
    auto refused = register_kestrum_lite_task(app, "Lite run", "d", dir.path());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("background_tasks"), std::string::npos) << refused.error();
    EXPECT_TRUE(manager->tasks.lock()->empty());
    EXPECT_TRUE(events.named("bg-task-created").empty());
}

TEST(TaskTracking, WithoutADatabaseTheRegistrationSaysSo) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    auto refused = register_kestrum_lite_task(app, "t", "d", dir.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NO_DATABASE);
}

}  // namespace
}  // namespace qir::tasks
