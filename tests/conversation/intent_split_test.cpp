// Queuing a request as background work: one task, or with `split` the jobs a model chose (at
// most five, one when its answer cannot be read), each a top-level attended task; a workspace
// that is not registered queues nothing.
#include "conversation/intent_split.hpp"

#include "conversation/hosted_stand_in.hpp"
#include "engines/hosted/ollama.hpp"
#include "shell/ipc.hpp"
#include "work/task_world.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::intent_split {
namespace {

using nlohmann::json;

class SplitRequests : public test::TaskWorld {
protected:
    void SetUp() override {
        TaskWorld::SetUp();
        // The split asks the local engine first; these cases are about the hosted one.
        if (ollama::is_running()) GTEST_SKIP() << "a local engine answers on this machine";
        set_qir_settings(R"({"maxLiveAgents": 0})");
    }
    Result<nlohmann::ordered_json> queue(json args) {
        shell::Payload payload = std::move(args);
        return queue_background_task(app, shell::Args("queue_background_task", payload));
    }
    std::int64_t rows(const std::string& where = "1") {
        auto conn = db_state->lock();
        auto stmt = db::Statement::prepare(conn, "SELECT COUNT(*) FROM background_tasks WHERE " + where);
        EXPECT_TRUE(stmt);
        auto row = stmt->step();
        return row && *row ? stmt->column_int64(0) : -1;
    }
    test::HostedStandIn hosted{app};
};

TEST_F(SplitRequests, AModelsListBecomesAtMostFiveTasks) {
    json seven = json::array();
    for (int i = 1; i <= 7; ++i) seven.push_back({{"title", "Job " + std::to_string(i)}, {"prompt", "Do part " + std::to_string(i)}});
    hosted.answer("Here you go:\n```json\n" + seven.dump() + "\n```");
    auto queued = queue({{"title", ""}, {"prompt", "Do the seven parts"}, {"workspaceId", nullptr}, {"engine", "claude"}, {"split", true}});
    ASSERT_TRUE(queued) << queued.error();
    ASSERT_EQ(queued->size(), MAX_JOBS);
    EXPECT_EQ((*queued)[0]["title"], "Job 1");
    EXPECT_EQ((*queued)[4]["title"], "Job 5");
    for (const auto& entry : *queued) {
        EXPECT_TRUE(entry["started"].is_boolean());
        EXPECT_FALSE(entry["task_id"].get<std::string>().empty());
    }
    EXPECT_EQ(rows(), 5);
    EXPECT_EQ(rows("parent_id IS NULL AND prompt = 'Do part 3'"), 1);
    EXPECT_EQ(column((*queued)[0]["task_id"], "engine"), "claude");
    EXPECT_NE(hosted.user_text(0).find("Do the seven parts"), std::string::npos);
}

TEST_F(SplitRequests, AnUnreadableAnswerOrNoSplitGivesOneTask) {
    hosted.answer("I would split this into a few jobs, but here is no list.");
    auto unreadable = queue({{"title", ""}, {"prompt", "Write the quarterly report for the board"}, {"split", true}});
    ASSERT_TRUE(unreadable) << unreadable.error();
    ASSERT_EQ(unreadable->size(), 1u);
    EXPECT_EQ((*unreadable)[0]["title"], "Write the quarterly report for the board");

    auto whole = queue({{"title", " Nightly check "}, {"prompt", "Check the links"}, {"split", false}});
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(whole->size(), 1u);
    EXPECT_EQ((*whole)[0]["title"], "Nightly check");
    EXPECT_EQ(hosted.server.request_count(), 1u) << "no model is asked without split";
    EXPECT_EQ(rows(), 2);
}

TEST_F(SplitRequests, AnUnregisteredWorkspaceQueuesNothing) {
    auto refused = queue({{"title", "x"}, {"prompt", "Build it"}, {"workspaceId", "ws-nowhere"}, {"split", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format(fmt::runtime(UNKNOWN_WORKSPACE), "ws-nowhere"));
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(hosted.server.request_count(), 0u);
}

TEST(SplitJobs, ReadsTextsAndObjectsAndSkipsEmptyOnes) {
    auto jobs = read_jobs(R"([{"title": "", "prompt": "  Fix the header  "}, "Plain job", {"title": "No prompt"}, 7, {"prompt": ""}])");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].title, "Fix the header");
    EXPECT_EQ(jobs[0].prompt, "Fix the header");
    EXPECT_EQ(jobs[1].title, "Plain job");
    EXPECT_TRUE(read_jobs(R"({"title": "an object, not a list"})").empty());
    EXPECT_EQ(title_for("", std::string(60, 'a')), std::string(TITLE_CHARS, 'a'));
}

}  // namespace
}  // namespace qir::intent_split
