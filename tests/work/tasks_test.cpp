// Reading background-task rows, ending one, and recovering the last run's tasks at start-up,
// against the real schema.
#include "work/tasks.hpp"

#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "support/db_keys.hpp"
#include "support/sqlite_probe.hpp"
#include "support/temp_dir.hpp"
#include "work/tasks_lifecycle.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

namespace qir::tasks {
namespace {

class Tasks : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('c'));
        ASSERT_TRUE(opened) << opened.error().message;
        conn = std::move(*opened);
        ASSERT_TRUE(db::migrate_schema(conn.get()));
    }
    void sql(const std::string& text) { ASSERT_TRUE(db::exec(conn.get(), text)) << text; }
    std::string column(const std::string& id, const std::string& name) {
        auto stmt = db::Statement::prepare(conn.get(), fmt::format("SELECT {} FROM background_tasks WHERE id = ?1", name));
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->bind_text(1, id));
        EXPECT_TRUE(*stmt->step());
        return stmt->column_text(0).value_or(stmt->column_is_integer(0) ? std::to_string(stmt->column_int64(0)) : "<null>");
    }
    test::TempDir dir;
    db::Connection conn;
};

TEST_F(Tasks, TheFiftyNewestAreListedNewestFirstWithTheirOptionalColumns) {
    for (int i = 0; i < 55; ++i)
        sql(fmt::format("INSERT INTO background_tasks (id, title, prompt, created_at) VALUES ('t{:02}', 'T', 'p', '2026-01-01 10:00:{:02}')", i, i));
    sql("UPDATE background_tasks SET status = 'running', progress = 40, branch_name = 'qir/task-t54', "
        "worktree_path = '/w', started_at = '2026-01-01 10:01:00' WHERE id = 't54'");
    auto listed = list_tasks(conn.get());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 50u);
    EXPECT_EQ(listed->front().id, "t54");
    EXPECT_EQ(listed->back().id, "t05");
    const BackgroundTask& newest = listed->front();
    EXPECT_EQ(newest.status, "running");
    EXPECT_EQ(newest.progress, 40);
    EXPECT_EQ(newest.task_type, "general");
    EXPECT_EQ(newest.branch_name, "qir/task-t54");
    EXPECT_EQ(newest.worktree_path, "/w");
    EXPECT_EQ(newest.started_at, "2026-01-01 10:01:00");
    EXPECT_FALSE(newest.completed_at);
    EXPECT_FALSE(newest.parent_id);
}

TEST_F(Tasks, ARowWithAnUnreadableColumnIsLeftOut) {
    sql("INSERT INTO background_tasks (id, title, prompt, created_at) VALUES ('good', 'T', 'p', '2026-01-01 10:00:00')");
    sql("INSERT INTO background_tasks (id, title, prompt, created_at) VALUES ('bad-title', x'07', 'p', '2026-01-01 10:00:01')");
    sql("INSERT INTO background_tasks (id, title, prompt, created_at, engine) VALUES ('bad-engine', 'T', 'p', '2026-01-01 10:00:02', x'03')");
    sql("INSERT INTO background_tasks (id, title, prompt, created_at, progress) VALUES ('odd-progress', 'T', 'p', '2026-01-01 10:00:03', 'half')");
    auto listed = list_tasks(conn.get());
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "odd-progress");
    EXPECT_EQ((*listed)[0].progress, 0);
    EXPECT_EQ((*listed)[1].id, "good");
}

TEST_F(Tasks, FinishingARowSetsProgressTextsAndCompletionTime) {
    sql("INSERT INTO background_tasks (id, title, prompt, status, progress) VALUES ('t1', 'T', 'p', 'running', 30)");
    ASSERT_TRUE(finish_task_row(conn.get(), "t1", "failed", std::nullopt, "App restarted during execution"));
    EXPECT_EQ(column("t1", "status"), "failed");
    EXPECT_EQ(column("t1", "progress"), "100");
    EXPECT_EQ(column("t1", "result_text"), "");
    EXPECT_EQ(column("t1", "error_message"), "App restarted during execution");
    EXPECT_NE(column("t1", "completed_at"), "<null>");

    ASSERT_TRUE(finish_task_row(conn.get(), "t1", "completed", "done", std::nullopt));
    EXPECT_EQ(column("t1", "result_text"), "done");
    EXPECT_EQ(column("t1", "error_message"), "");
    EXPECT_TRUE(finish_task_row(conn.get(), "no-such-task", "failed", "", ""));  // nothing to update is no failure
}

std::string task_row(const std::string& id, const std::string& status, const std::string& created, const std::string& extra_cols = "",
                     const std::string& extra_vals = "") {
    return "INSERT INTO background_tasks (id, title, prompt, status, created_at, error_message, completed_at, result_text" + extra_cols +
           ") VALUES ('" + id + "', 't', 'p', '" + status + "', '" + created + "', '" +
           (status == "failed" ? "boom" : "") + "', " + (status == "completed" ? "'2026-03-01 10:00:00'" : "NULL") + ", 'r'" +
           extra_vals + ");";
}

TEST_F(Tasks, TasksLeftRunningOrPendingFailAtStartUpAndTheRestLoadUnchanged) {
    std::string rows;
    rows += task_row("t-running", "running", "2026-03-14 10:00:06");
    rows += task_row("t-pending", "pending", "2026-03-14 10:00:05", ", branch_name, worktree_path", ", 'feature/x', '/work/wt/x'");
    rows += task_row("t-empty-branch", "running", "2026-03-14 10:00:04", ", branch_name, worktree_path", ", '', '/work/wt/y'");
    rows += task_row("t-completed", "completed", "2026-03-14 10:00:03");
    rows += task_row("t-cancelled", "cancelled", "2026-03-14 10:00:02");
    rows += task_row("t-failed", "failed", "2026-03-14 10:00:01");
    for (int i = 0; i < 44; ++i) rows += task_row(fmt::format("t-filler-{:02}", i), "completed", fmt::format("2026-03-13 09:00:{:02}", i));
    // The 51st newest: beyond the live list, yet it must not stay "running" for ever.
    rows += task_row("t-old", "running", "2026-01-01 00:00:00", ", branch_name, worktree_path", ", 'qir/task-old', '/w/old'");
    sql(rows);

    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    recover_after_restart(app);  // nothing registered yet: nothing happens
    auto db_state = db::manage(app, std::move(conn));
    auto manager = app.state().manage(std::make_shared<TaskManagerState>());
    recover_after_restart(app);

    struct Case {
        std::string id, status, error;
    } cases[] = {
        {"t-running", "failed", "App restarted during execution"},
        {"t-pending", "failed", "App restarted during execution. Work may remain on branch feature/x (worktree: /work/wt/x)"},
        {"t-empty-branch", "failed", "App restarted during execution"},
        {"t-completed", "completed", ""},
        {"t-cancelled", "cancelled", ""},
        {"t-failed", "failed", "boom"},
    };
    auto held = db_state->lock();
    auto live_tasks = manager->tasks.lock();
    EXPECT_EQ(live_tasks->size(), 50u);
    EXPECT_FALSE(live_tasks->contains("t-old"));
    EXPECT_EQ(test::query_text(held, "SELECT status FROM background_tasks WHERE id = 't-old'"), "failed");
    EXPECT_EQ(test::query_text(held, "SELECT error_message FROM background_tasks WHERE id = 't-old'"),
              "App restarted during execution. Work may remain on branch qir/task-old (worktree: /w/old)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(live_tasks->contains(c.id));
        const auto& live = live_tasks->at(c.id);
        EXPECT_EQ(live.status, c.status);
        EXPECT_EQ(live.error_message, c.error);
        EXPECT_EQ(test::query_text(held, "SELECT status FROM background_tasks WHERE id = '" + c.id + "'"), c.status);
        EXPECT_EQ(test::query_text(held, "SELECT error_message FROM background_tasks WHERE id = '" + c.id + "'"), c.error);
        bool recovered = c.error.starts_with("App restarted");
        EXPECT_EQ(live.completed_at.has_value(), recovered || c.status == "completed");
        if (recovered) {
            EXPECT_EQ(test::query_text(held, "SELECT progress FROM background_tasks WHERE id = '" + c.id + "'"), "100");
            EXPECT_TRUE(test::query_text(held, "SELECT completed_at FROM background_tasks WHERE id = '" + c.id + "'"));
        }
    }
    EXPECT_EQ(test::query_text(held, "SELECT completed_at FROM background_tasks WHERE id = 't-completed'"), "2026-03-01 10:00:00");
    EXPECT_EQ(test::query_text(held, "SELECT progress FROM background_tasks WHERE id = 't-cancelled'"), "0");
}

TEST(TasksState, TheLiveListIsFoundOnceRegistered) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    EXPECT_EQ(task_manager_state(app), nullptr);
    auto state = app.state().manage(std::make_shared<TaskManagerState>());
    EXPECT_EQ(task_manager_state(app), state);
    CancelToken token;
    CancelToken copy = token;
    copy.request_stop();
    EXPECT_TRUE(token.stop_requested());  // a cancelled copy cancels the task's own token
}

}  // namespace
}  // namespace qir::tasks

namespace qir::tasks {
namespace {

TEST(TasksRestart, EveryRowLeftRunningOrPendingEndsFailedAfterARestart) {
    test::TempDir dir;
    const auto file = dir.path() / "qir_cache.db";
    const std::string key = test::raw_db_key('f');
    {
        // The last run: 60 tasks that never ended, older ones beyond the 50 that load, and two that did end.
        auto opened = db::open_encrypted(file, key);
        ASSERT_TRUE(opened) << opened.error().message;
        ASSERT_TRUE(db::migrate_schema(opened->get()));
        std::string sql = "BEGIN;";
        for (int i = 0; i < 60; ++i)
            sql += fmt::format("INSERT INTO background_tasks (id, title, prompt, status, created_at{}) VALUES "
                               "('u{:02}', 'T', 'p', '{}', '2026-02-01 10:{:02}:00'{});",
                               i % 3 == 0 ? ", branch_name, worktree_path" : "", i, i % 2 ? "running" : "pending", i,
                               i % 3 == 0 ? fmt::format(", 'qir/task-u{:02}', '/r/.qir-worktrees/u{:02}'", i, i) : "");
        sql += "INSERT INTO background_tasks (id, title, prompt, status, created_at, result_text) VALUES "
               "('done', 'T', 'p', 'completed', '2026-02-01 09:00:00', 'kept');"
               "INSERT INTO background_tasks (id, title, prompt, status, created_at, branch_name, worktree_path) VALUES "
               "('blank-branch', 'T', 'p', 'running', '2026-01-01 09:00:00', '', '/r/x');"
               "COMMIT;";
        ASSERT_TRUE(db::exec(opened->get(), sql));
    }
    auto reopened = db::open_encrypted(file, key);
    ASSERT_TRUE(reopened) << reopened.error().message;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto db_state = db::manage(app, std::move(*reopened));
    auto manager = app.state().manage(std::make_shared<TaskManagerState>());
    recover_after_restart(app);

    auto conn = db_state->lock();
    auto unfinished = db::Statement::prepare(conn, "SELECT COUNT(*) FROM background_tasks WHERE status IN ('running', 'pending')");
    ASSERT_TRUE(unfinished && *unfinished->step());
    EXPECT_EQ(unfinished->column_int64(0), 0);
    auto rows = db::Statement::prepare(conn, "SELECT id, status, progress, error_message, completed_at IS NOT NULL, result_text "
                                             "FROM background_tasks ORDER BY id");
    ASSERT_TRUE(rows);
    int checked = 0;
    while (*rows->step()) {
        std::string id = *rows->column_text(0);
        SCOPED_TRACE(id);
        if (id == "done") {
            EXPECT_EQ(rows->column_text(1), "completed");
            EXPECT_EQ(rows->column_text(5), "kept");
            continue;
        }
        ++checked;
        EXPECT_EQ(rows->column_text(1), "failed");
        EXPECT_EQ(rows->column_int64(2), 100);
        EXPECT_EQ(rows->column_int64(4), 1);
        int n = id == "blank-branch" ? 1 : std::stoi(id.substr(1));
        std::string expected = id != "blank-branch" && n % 3 == 0
                                   ? fmt::format("App restarted during execution. Work may remain on branch qir/task-u{:02} "
                                                 "(worktree: /r/.qir-worktrees/u{:02})", n, n)
                                   : "App restarted during execution";
        EXPECT_EQ(rows->column_text(3), expected);
    }
    EXPECT_EQ(checked, 61);

    auto live_tasks = manager->tasks.lock();
    EXPECT_EQ(live_tasks->size(), 50u);
    EXPECT_TRUE(live_tasks->contains("u59"));
    EXPECT_FALSE(live_tasks->contains("u09")) << "the live list holds the 50 newest";
    EXPECT_EQ(live_tasks->at("u59").status, "failed");
    EXPECT_TRUE(manager->tokens.lock()->empty());
}

}  // namespace
}  // namespace qir::tasks
