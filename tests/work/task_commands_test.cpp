// The task commands and events as the interface meets them: an engine double behind an
// in-process bridge, followed on /events and asked through /ipc; and the report's parts.
#include "work/tasks.hpp"

#include "work/bridge_client.hpp"
#include "work/task_world.hpp"
#include "work/tasks_commands.hpp"
#include "work/tasks_lifecycle.hpp"

#include <gtest/gtest.h>

namespace qir::tasks {
namespace {

namespace fs = std::filesystem;

class TaskCommands : public test::TaskWorld {
protected:
    void SetUp() override {
        TaskWorld::SetUp();
        home.emplace(dir.path() / "home");
    }
    void TearDown() override {
        TaskWorld::TearDown();
        home.reset();
    }
    std::optional<test::GitHome> home;
};

TEST_F(TaskCommands, TheInterfaceFollowsATaskAndAsksAfterIt) {
    test::BridgeClient ui(app);
    ASSERT_TRUE(ui.connected());
    fs::path repo = dir.path() / "repo";
    test::init_repo(repo, true);

    std::string id = create({.title = "Refactor", .prompt = "tidy up", .task_type = "general",
                             .workspace = TaskWorkspace{repo.string(), "ws-1"}, .engine = "claude"});
    ASSERT_TRUE(engine->wait_call(conversation_key(id)));
    // The engine reports progress through the progress tool, then answers.
    update_progress(app, id, "running", 60, "Halfway");
    engine->answer(conversation_key(id), std::string("Tidied 3 files.\nWrote 120 bytes to notes.md."));
    ASSERT_TRUE(ui.wait_for([&](const auto& e) { return e.name == "bg-task-completed" && e.data["id"] == id; }));
    ASSERT_TRUE(wait_run_over(id));

    std::vector<std::string> seen;
    for (const auto& e : ui.events()) {
        if (!e.name.starts_with("bg-task-")) continue;
        const auto& task_id = e.name == "bg-task-created" ? e.data["task"]["id"] : e.data["id"];
        if (task_id != id) continue;
        std::string label = e.name == "bg-task-progress" ? " " + e.data["progress_label"].get<std::string>() : "";
        std::string meta = e.name == "bg-task-meta" ? (e.data["branch_name"].is_null() ? " removed" : " made") : "";
        seen.push_back(e.name + label + meta);
    }
    std::string branch = "qir/task-" + id.substr(5);
    EXPECT_EQ(seen, (std::vector<std::string>{"bg-task-created", "bg-task-progress Starting...", "bg-task-meta made",
                                              "bg-task-progress Isolated on " + branch, "bg-task-progress Halfway",
                                              "bg-task-meta removed", "bg-task-completed"}));

    auto listed = ui.call("list_background_tasks");
    ASSERT_EQ(listed.status, 200);
    ASSERT_EQ(listed.body.size(), 1u);
    EXPECT_EQ(listed.body[0]["id"], id);
    EXPECT_EQ(listed.body[0]["status"], "completed");
    EXPECT_EQ(listed.body[0]["progress"], 100);

    auto record = ui.call("get_task_result", {{"taskId", id}});
    ASSERT_EQ(record.status, 200);
    EXPECT_EQ(record.body["result_text"], "Tidied 3 files.\nWrote 120 bytes to notes.md.");
    EXPECT_EQ(record.body["workspace_id"], "ws-1");

    auto report = ui.call("get_task_report", {{"taskId", id}});
    ASSERT_EQ(report.status, 200);
    EXPECT_EQ(report.body["succeeded"], true);
    EXPECT_TRUE(report.body["duration_secs"].is_number_integer()) << report.body.dump();
    EXPECT_EQ(report.body["artifacts"], nlohmann::json::array({"notes.md"}));
    EXPECT_EQ(report.body["summary"], "Tidied 3 files.\nWrote 120 bytes to notes.md.");

    // Cancelling an ended task says so and changes nothing.
    std::size_t events_before = events.all().size();
    auto cancelled = ui.call("cancel_background_task", {{"taskId", id}});
    EXPECT_EQ(cancelled.status, 400);
    EXPECT_EQ(cancelled.body, "Task not found or already completed");
    EXPECT_EQ(events.all().size(), events_before);
    EXPECT_EQ(live(id).status, "completed");
    EXPECT_EQ(column(id, "status"), "completed");

    // A dismissed task is still listed, but no longer has a record or a report.
    auto dismissed = ui.call("dismiss_task", {{"taskId", id}});
    EXPECT_EQ(dismissed.status, 200);
    EXPECT_TRUE(dismissed.body.is_null());
    EXPECT_EQ(ui.call("list_background_tasks").body.size(), 1u);
    EXPECT_EQ(ui.call("get_task_result", {{"taskId", id}}).body, "Task not found");
    EXPECT_EQ(ui.call("get_task_report", {{"taskId", id}}).body, "Task not found");
    EXPECT_EQ(ui.call("dismiss_task", {{"taskId", id}}).status, 200) << "an id not in the live list is no error";

    auto missing = ui.call("get_task_result", nlohmann::json::object());
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.body.get<std::string>().starts_with("invalid args `taskId` for command `get_task_result`")) << missing.body;
}

TEST_F(TaskCommands, CancellingThroughTheBridgeStopsTheRunningTask) {
    test::BridgeClient ui(app);
    std::string id = create({.title = "Long", .prompt = "p", .task_type = "research"});
    ASSERT_TRUE(engine->wait_call(conversation_key(id)));
    auto cancelled = ui.call("cancel_background_task", {{"taskId", id}});
    EXPECT_EQ(cancelled.status, 200);
    EXPECT_TRUE(cancelled.body.is_null());
    ASSERT_TRUE(ui.wait_for([&](const auto& e) { return e.name == "bg-task-completed" && e.data["id"] == id; }));
    auto completed = ui.events().back();
    EXPECT_EQ(completed.data, (nlohmann::json{{"id", id}, {"status", "cancelled"}, {"result_text", ""}, {"error_message", "Cancelled by user"}}));
}

TEST_F(TaskCommands, TheListShowsTheFiftyNewestRows) {
    {
        auto conn = db_state->lock();
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(db::exec(conn, fmt::format("INSERT INTO background_tasks (id, title, prompt, status, created_at) VALUES "
                                                   "('t{:02}', 'T', 'p', 'completed', '2026-01-01 10:00:{:02}')", i, i)));
    }
    auto listed = list_background_tasks(app);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 50u);
    EXPECT_EQ(listed->front().id, "t59");
    EXPECT_EQ(listed->back().id, "t10");
}

TEST_F(TaskCommands, AReportComesFromTheLiveEntry) {
    struct Case {
        const char* name;
        std::string status, result, error;
        std::optional<std::string> started, completed;
        nlohmann::json duration, artifacts;
        std::string summary;
    } cases[] = {
        {"FailedWithNotes", "failed", "[notes]", "engine down", "2026-03-01T10:00:00+00:00", "2026-03-01T10:00:07.900+00:00", 7,
         nlohmann::json::array(), "engine down"},
        {"TimesFromTheDatabase", "completed", "done", "", "2026-03-01 10:00:00", "2026-03-01 10:05:00", nullptr,
         nlohmann::json::array(), "done"},
        {"NoTimes", "pending", "", "", std::nullopt, std::nullopt, nullptr, nlohmann::json::array(), ""},
        {"AcrossOffsets", "completed", "", "", "2026-03-01T10:00:00+02:00", "2026-03-01T08:00:01Z", 1, nlohmann::json::array(), ""},
        {"EndedBeforeItStarted", "completed", "", "", "2026-03-01T10:00:05.5+00:00", "2026-03-01T10:00:00+00:00", -5,
         nlohmann::json::array(), ""},
        {"Artifacts", "completed", "Wrote 12 bytes to /out/a.txt.\nWrote 99 bytes to /out/a.txt\nWrote 1 bytes to ...\nsaved 3 bytes to  /out/b.md..",
         "", std::nullopt, std::nullopt, nullptr, nlohmann::json::array({"/out/a.txt", "/out/b.md"}),
         "Wrote 12 bytes to /out/a.txt.\nWrote 99 bytes to /out/a.txt\nWrote 1 bytes to ...\nsaved 3 bytes to  /out/b.md.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto live_tasks = manager->tasks.lock();
            auto& task = (*live_tasks)[c.name];
            task.id = c.name;
            task.title = "T";
            task.status = c.status;
            task.result_text = c.result;
            task.error_message = c.error;
            task.started_at = c.started;
            task.completed_at = c.completed;
        }
        auto report = get_task_report(app, c.name);
        ASSERT_TRUE(report);
        std::string keys;
        for (auto& [key, value] : report->items()) keys += key + " ";
        EXPECT_EQ(keys, "task_id title status succeeded started_at completed_at duration_secs artifacts summary ");
        EXPECT_EQ((*report)["succeeded"], c.status == "completed");
        EXPECT_EQ(nlohmann::json((*report)["duration_secs"]), c.duration);
        EXPECT_EQ(nlohmann::json((*report)["artifacts"]), c.artifacts);
        EXPECT_EQ((*report)["summary"], c.summary);
    }
    EXPECT_EQ(get_task_report(app, "unknown"), Result<nlohmann::ordered_json>(fail("Task not found")));
}

}  // namespace
}  // namespace qir::tasks
