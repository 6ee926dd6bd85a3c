// Stored conversation plans: what reads as a plan, its written form, the plan map, and the
// plans restored at start-up.
#include "conversation/planner.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "storage/db_support.hpp"
#include "support/db_keys.hpp"
#include "support/temp_dir.hpp"
#include "turns/chat_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qir::planner {
namespace {

using ::testing::HasSubstr;

constexpr const char* STORED = R"({"id":"plan-1","title":"Launch","goal":"Ship the site","status":"in_progress",
  "steps":[{"id":"s1","title":"Draft","description":"Write copy","status":"done","result":"copy.md"},
           {"id":"s2","title":"Review","description":"","status":"pending","result":null},
           {"id":"s3","title":"Publish","description":"","status":"pending"}],
  "created_at":"2026-01-01T10:00:00+00:00","extra":1})";

TEST(Planner, AStoredPlanReadsAndWritesBackWithItsStepResults) {
    auto plan = parse_plan(STORED);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->goal, "Ship the site");
    ASSERT_EQ(plan->steps.size(), 3u);
    EXPECT_EQ(plan->steps[0].result, "copy.md");
    EXPECT_FALSE(plan->steps[1].result);
    EXPECT_FALSE(plan->steps[2].result);
    EXPECT_EQ(plan_to_json(*plan),
              R"({"id":"plan-1","title":"Launch","goal":"Ship the site","status":"in_progress","steps":[)"
              R"({"id":"s1","title":"Draft","description":"Write copy","status":"done","result":"copy.md"},)"
              R"({"id":"s2","title":"Review","description":"","status":"pending","result":null},)"
              R"({"id":"s3","title":"Publish","description":"","status":"pending","result":null}],)"
              R"("created_at":"2026-01-01T10:00:00+00:00"})");
    auto again = parse_plan(plan_to_json(*plan));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(plan_to_json(*again), plan_to_json(*plan));
}

TEST(Planner, TextThatIsNoPlanIsRefusedWithItsReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"not json", "not JSON"},
        {"[]", "not an object"},
        {R"({"id":"p","title":"t","goal":"g","status":"s","created_at":"c"})", "missing field `steps`"},
        {R"({"id":"p","title":"t","goal":"g","status":"s","steps":{},"created_at":"c"})", "`steps` is not a list"},
        {R"({"id":1,"title":"t","goal":"g","status":"s","steps":[],"created_at":"c"})", "expected a string for `id`"},
        {R"({"id":"p","title":"t","goal":"g","status":"s","steps":[{"id":"a"}],"created_at":"c"})", "missing field `title`"},
    };
    for (const Case& c : cases) {
        auto plan = parse_plan(c.text);
        ASSERT_FALSE(plan) << c.text;
        EXPECT_THAT(plan.error(), HasSubstr(c.reason)) << c.text;
    }
}

TEST(Planner, InsertingReplacesTheConversationsPlanAndTheStateIsFoundOnceRegistered) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    EXPECT_EQ(planner_state(app), nullptr);
    auto state = app.state().manage(std::make_shared<PlannerState>());
    EXPECT_EQ(planner_state(app), state);

    Plan first = *parse_plan(STORED);
    Plan second = first;
    second.title = "Relaunch";
    plans_insert(*state, "conv-1", first);
    plans_insert(*state, "conv-1", second);
    plans_insert(*state, "conv-2", first);
    ASSERT_EQ(state->plans.lock()->size(), 2u);
    EXPECT_EQ(state->plans.lock()->at("conv-1").title, "Relaunch");
}

TEST(Planner, SavedPlansAreRestoredAndBrokenOnesSkipped) {
    Plan plan{.id = "plan-1", .title = "Ship", .goal = "Ship it", .status = "active",
              .steps = {{.id = "s1", .title = "Build", .description = "d", .status = "done", .result = "ok"}},
              .created_at = "2026-03-10T00:00:00Z"};
    std::string json = plan_to_json(plan);
    test::TempDir dir;
    auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('d'));
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(db::migrate_schema(conn->get()));
    test::run_sql(conn->get(), "INSERT INTO plans (conversation_id, plan_json, updated_at) VALUES ('conv-1', '" + json + "', 'x');"
                               "INSERT INTO plans (conversation_id, plan_json, updated_at) VALUES ('conv-2', 'not json', 'x');"
                               "INSERT INTO plans (conversation_id, plan_json, updated_at) VALUES ('conv-3', '{}', 'x');");
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    db::manage(app, std::move(*conn));
    auto state = app.state().manage(std::make_shared<PlannerState>());
    restore_plans(app);
    auto plans = state->plans.lock();
    ASSERT_EQ(plans->size(), 1u);
    ASSERT_TRUE(plans->contains("conv-1"));
    EXPECT_EQ(plan_to_json(plans->at("conv-1")), json);
}

// A plan kept by one run is there again after a restart: a real encrypted database file,
// closed and opened again, read by the start-up step.
TEST(PlannerPersistence, APlanSurvivesARestartOnTheEncryptedDatabase) {
    test::TempDir dir;
    const auto path = dir.path() / "qir_cache.db";
    const std::string key = test::raw_db_key('a');
    Plan plan = *parse_plan(STORED);
    {
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        app.state().manage(std::make_shared<PlannerState>());
        auto conn = db::open_encrypted(path, key);
        ASSERT_TRUE(conn) << conn.error().message;
        db::manage(app, std::move(*conn));
        ASSERT_TRUE(save_plan(app, "conv-1", plan));
        plan.steps[1].status = "done";
        plan.steps[1].result = "approved";
        ASSERT_TRUE(save_plan(app, "conv-1", plan));  // replaces the row
        ASSERT_TRUE(save_plan(app, "conv-2", *parse_plan(STORED)));
        EXPECT_EQ(planner_state(app)->plans.lock()->at("conv-1").steps[1].status, "done");
    }
    EXPECT_FALSE(test::opens_with(path, ""));  // the plans are in the encrypted file, not beside it

    shell::App restarted(shell::Paths{dir.path(), dir.path() / "logs"});
    restarted.state().manage(std::make_shared<PlannerState>());
    auto conn = db::open_encrypted(path, key);
    ASSERT_TRUE(conn) << conn.error().message;
    db::manage(restarted, std::move(*conn));
    restore_plans(restarted);

    shell::Payload payload = nlohmann::json{{"conversationId", "conv-1"}};
    auto answer = get_plan(restarted, shell::Args("get_plan", payload));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), plan_to_json(plan));
    EXPECT_EQ(planner_state(restarted)->plans.lock()->size(), 2u);

    shell::Payload other = nlohmann::json{{"conversationId", "conv-none"}};
    EXPECT_EQ(get_plan(restarted, shell::Args("get_plan", other)).value(), nullptr);
}

TEST(PlannerPersistence, SavingWithoutADatabaseFailsAndKeepsNothing) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto state = app.state().manage(std::make_shared<PlannerState>());
    auto saved = save_plan(app, "conv-1", *parse_plan(STORED));
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), HasSubstr("database"));
    EXPECT_TRUE(state->plans.lock()->empty());
}

}  // namespace
}  // namespace qir::planner
