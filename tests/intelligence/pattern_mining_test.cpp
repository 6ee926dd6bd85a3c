// The interaction statistics and the business-pattern mining on a real SQLCipher file, with
// the hosted API's stand-in answering the analyst; the loop on the manual clock.
#include "intelligence/pattern_mining.hpp"

#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "intelligence/intelligence_world.hpp"
#include "shell/ipc.hpp"
#include "storage/interaction_log.hpp"
#include "support/env_override.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>

#include <ctime>

namespace qir::pattern_mining {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

class PatternMining : public test::LoopTiming {};

TEST_F(PatternMining, FirstAfterFiveMinutesThenDaily) {
    keep(spawn_mining_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({300s, 300s + 24h, 300s + 48h});
}

class InteractionStats : public test::IntelligenceWorld {
protected:
    void row(const std::string& timestamp, const std::string& type = "chat_completion", const std::string& name = "", int day = 6, int hour = 12) {
        sql(fmt::format("INSERT INTO interaction_log (timestamp, interaction_type, entity_type, entity_name, day_of_week, hour) "
                        "VALUES ('{}', '{}', 'tool', '{}', {}, {})",
                        timestamp, type, name, day, hour));
    }
    json stats(std::uint32_t days) {
        auto out = interaction_log::get_interaction_stats(app, days);
        EXPECT_TRUE(out) << out.error();
        return out ? *out : json();
    }
};

TEST_F(InteractionStats, TheWindowStartsAtTheCutOffAndReachesBefore1970) {
    // The clock reads Saturday 2026-03-14 12:00:00 UTC.
    for (const char* at : {"2026-03-14 12:00:00", "2026-03-14 11:59:59", "2026-03-07 12:00:00", "2026-03-07 11:59:59",
                           "1950-06-01 00:00:00", "1900-01-01 00:00:00"})
        row(at);
    struct Case {
        std::uint32_t days;
        int total;
    };
    const Case cases[] = {
        {0, 1},              // the current second only
        {7, 3},              // seven days back, from the cut-off's time of day
        {30'000, 5},         // back to 1944: an ordinary cut-off before 1970
        {4'294'967'295, 1},  // before year 1: the current time
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        json out = stats(c.days);
        EXPECT_EQ(out["total"], c.total);
        EXPECT_EQ(out["days"], c.days);
        EXPECT_EQ(out["by_type"], (json{{"chat_completion", c.total}}));
        EXPECT_EQ(out["by_hour"].size(), 24u);
        EXPECT_EQ(out["by_hour"][12], c.total);
        EXPECT_EQ(out["by_day_of_week"], (json{0, 0, 0, 0, 0, 0, c.total}));
    }
}

TEST_F(InteractionStats, AnEmptyTableGivesZerosOfTheFullShape) {
    EXPECT_EQ(stats(7).dump(), R"({"by_day_of_week":[0,0,0,0,0,0,0],"by_hour":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"by_type":{},"days":7,"total":0})");
}

TEST_F(InteractionStats, ARowTakesItsWeekdayAndHourFromUtcWhateverTheZone) {
    {
        test::EnvOverride zone("TZ", "Asia/Tokyo");
        ::tzset();
        clock->set_wall(rt::WallTime{} + std::chrono::seconds(1773531000));  // Saturday 2026-03-14 23:30:00 UTC
        interaction_log::log_interaction(app, "tool_call", "tool", "", "qir_read_file", nullptr);
    }
    ::tzset();
    EXPECT_EQ(scalar("SELECT day_of_week || ' ' || hour || ' ' || metadata_json FROM interaction_log"), "6 23 null");
}

TEST_F(InteractionStats, TheModelsToolGivesTheStatisticsPrettyPrinted) {
    row("2026-03-14 09:00:00", "tool_call", "qir_read_file", 6, 9);
    auto run = cloud_llm::run_builtin_tool("qir_get_interaction_stats", json{{"days", 7}}, "chat", app);
    ASSERT_EQ(run.kind, cloud_llm::ToolRun::Kind::Done) << run.text;
    EXPECT_EQ(run.text, stats(7).dump(2));
    EXPECT_THAT(run.text, HasSubstr("\n  \"total\": 1"));
    // The command reads days strictly.
    shell::Payload negative = json{{"days", -1}};
    EXPECT_FALSE(get_interaction_stats(app, shell::Args("get_interaction_stats", negative)));
    shell::Payload seven = json{{"days", 7}};
    EXPECT_EQ(get_interaction_stats(app, shell::Args("get_interaction_stats", seven)).value(), stats(7));
}

class Mining : public InteractionStats {
protected:
    Result<std::vector<BusinessPattern>> run() { return run_analysis(app); }
    void rows(int count) {
        for (int i = 0; i < count; ++i) row("2026-03-10 08:00:00");
    }
    std::string stored(const std::string& id, const std::string& columns) {
        return scalar(fmt::format("SELECT {} FROM business_patterns WHERE id = '{}'", columns, id));
    }
};

TEST_F(Mining, NineRowsAskNothingTenAskOnce) {
    rows(9);
    row("2026-02-01 08:00:00");  // outside the thirty days
    auto nothing = run();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(nothing->empty());
    EXPECT_EQ(model.request_count(), 0u);

    rows(1);
    answer("[]");
    auto none = run();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(model.request_count(), 1u);
    EXPECT_TRUE(events.named("business-pattern-detected").empty());
}

TEST_F(Mining, TheBriefSummarisesTheThirtyDays) {
    EXPECT_EQ(ANALYST_PROMPT.size(), 649u);
    row("2026-03-13 09:00:00", "tool_call", "qir_read_file", 5, 9);
    row("2026-03-13 09:10:00", "tool_call", "qir_read_file", 5, 9);
    row("2026-03-13 09:20:00", "tool_call", "qir_read_file", 5, 9);
    row("2026-03-12 16:00:00", "tool_call", "qir_run_command", 4, 16);
    row("2026-03-12 16:05:00", "approval_approved", "qir_run_command", 4, 16);
    row("2026-03-12 16:06:00", "approval_approved", "qir_run_command", 4, 16);
    row("2026-03-08 17:00:00", "approval_rejected", "qir_write_file", 0, 17);
    row("2026-03-08 10:00:00", "chat_completion", "anthropic", 0, 10);
    row("2026-03-08 10:30:00", "chat_completion", "anthropic", 0, 10);
    row("2026-03-01 23:00:00", "task_completed", "Weekly report", 0, 23);
    row("2026-02-01 08:00:00", "tool_call", "qir_old_tool", 0, 8);  // outside the window
    answer("[]");
    ASSERT_TRUE(run());
    ASSERT_EQ(model.request_count(), 1u);
    auto request = model.requests()[0].json();
    EXPECT_EQ(request["system"], ANALYST_PROMPT);
    EXPECT_EQ(user_message(0), "Analyze these interaction patterns from the last 30 days:\n\n"
                               "Total interactions (30 days): 10\n\n"
                               "## By Type\n- tool_call: 4\n- approval_approved: 2\n- chat_completion: 2\n- approval_rejected: 1\n- task_completed: 1\n"
                               "\n## Activity by Hour\n- 9:00: 3\n- 10:00: 2\n- 16:00: 3\n- 17:00: 1\n- 23:00: 1\n"
                               "\n## Activity by Day\n- Sun: 4\n- Thu: 3\n- Fri: 3\n"
                               "\n## Tool Usage\n- qir_read_file: 3 calls\n- qir_run_command: 1 calls\n"
                               "\n## Approval Patterns\n- qir_run_command at 16:00: 2 times\n- qir_write_file at 17:00: 1 times\n");
}

TEST_F(Mining, NamedPatternsAreStoredConfirmedAndAnnounced) {
    rows(10);
    // One id twice in one answer: one row, counted twice, the larger values, the first texts.
    answer(R"(Here they are:
```json
[{"id":"tuesday-proposals","pattern_type":"timing","title":"Tuesday proposals","description":"First.","confidence":0.6,"impact_score":0.9,"actionable":true,"suggested_action":"Send on Tuesdays"},
 {"id":"tuesday-proposals","pattern_type":"timing","title":"Second title","description":"Second.","confidence":0.8,"impact_score":0.4},
 {"id":"whole-one","confidence":1,"impact_score":"high","actionable":"yes"},
 {"title":"no id"},
 "just text"]
```)");
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 5u);
    EXPECT_EQ((*first)[0].times_confirmed, 1);
    EXPECT_EQ(stored("tuesday-proposals", "times_confirmed || ' ' || confidence || ' ' || impact_score || ' ' || title || ' ' || suggested_action"),
              "2 0.8 0.9 Tuesday proposals Send on Tuesdays");
    // An integer confidence is a number; a text impact and a text flag take the defaults.
    EXPECT_EQ(stored("whole-one", "typeof(confidence) || ' ' || confidence || ' ' || impact_score || ' ' || actionable || ' ' || pattern_type"),
              "real 1.0 0.5 1 general");
        // A confirmation keeps the first object it stored.
    EXPECT_EQ(stored("unknown", "times_confirmed || ' ' || data_json"), R"(2 {"title":"no id"})");
    auto announced = events.named("business-pattern-detected");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].payload["count"], 5);
    EXPECT_THAT(announced[0].text, HasSubstr(R"({"id":"tuesday-proposals","pattern_type":"timing","title":"Tuesday proposals")"));
    const std::string detected = stored("tuesday-proposals", "first_detected");
    EXPECT_EQ(detected, "2026-03-14T12:00:00+00:00");

    // Named again a day later with a lower confidence: the higher one stays, the time moves on.
    ASSERT_TRUE(dismiss_pattern(app, [] {
        static shell::Payload payload = json{{"patternId", "whole-one"}};
        return shell::Args("dismiss_pattern", payload);
    }()));
    clock->advance(24h);
    answer(R"([{"id":"tuesday-proposals","title":"Later","description":"Later.","confidence":0.3,"impact_score":0.1},{"id":"whole-one","confidence":0.9}])");
    ASSERT_TRUE(run());
    EXPECT_EQ(stored("tuesday-proposals", "times_confirmed || ' ' || confidence || ' ' || impact_score || ' ' || first_detected || ' ' || last_updated"),
              "3 0.8 0.9 2026-03-14T12:00:00+00:00 2026-03-15T12:00:00+00:00");
    EXPECT_EQ(stored("whole-one", "dismissed || ' ' || times_confirmed"), "1 2");

    auto listed = business_patterns(app);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& p : *listed) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"tuesday-proposals", "unknown"}));

    // The model's tool reads the same list.
    auto tool = cloud_llm::run_builtin_tool("qir_get_patterns", json::object(), "chat", app);
    ASSERT_EQ(tool.kind, cloud_llm::ToolRun::Kind::Done);
    EXPECT_THAT(tool.text, HasSubstr("2 business patterns detected"));
    EXPECT_THAT(tool.text, HasSubstr("Tuesday proposals [timing] (confidence 0.80, impact 0.90, confirmed 3 times)"));
    EXPECT_THAT(tool.text, HasSubstr("Suggested action: Send on Tuesdays"));
}

TEST_F(Mining, RepliesWithoutAnArrayAndFailuresStoreNothing) {
    rows(10);
    answer(R"({"id":"an-object","title":"not a list"})");
    auto object = run();
    ASSERT_TRUE(object) << object.error();
    EXPECT_TRUE(object->empty());
    model.push({.status = 500, .content_type = "application/json", .chunks = {R"({"error":{"type":"api_error","message":"boom"}})"}});
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr("LLM analysis failed: "));
    vault = test::install_memory_vault();
    EXPECT_EQ(run().error(), NO_KEY);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM business_patterns"), "0");
    EXPECT_TRUE(events.named("business-pattern-detected").empty());
    auto tool = cloud_llm::run_builtin_tool("qir_get_patterns", json::object(), "chat", app);
    EXPECT_EQ(tool.text, "No business patterns have been detected yet.");
}

TEST_F(Mining, AnotherProviderGetsItsOwnDefaultModel) {
    rows(10);
    vault = test::install_memory_vault(json{{"cloud.gemini.api_key", "AIza-intel-0123456789"}}.dump());
    ASSERT_TRUE(settings::write_string(app, "cloud_provider", "gemini"));
    ASSERT_TRUE(settings::write_string(app, "cloud_gemini_base_url", model.url("/v1beta/openai/chat/completions")));
    model.push({.chunks = test::openai_text_stream({"[]"}, 100, 5)});
    auto ran = run();
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(model.request_count(), 1u);
    EXPECT_EQ(model.requests()[0].json()["model"], "gemini-flash-latest");
}

TEST_F(Mining, TheDailyPassRunsOnlyWhileSwitchedOn) {
    rows(10);
    mine_patterns(app);
    ASSERT_TRUE(settings::write_string(app, "pattern_mining_enabled", "yes"));
    mine_patterns(app);
    EXPECT_EQ(model.request_count(), 0u);
    ASSERT_TRUE(settings::write_string(app, "pattern_mining_enabled", "true"));
    answer("[]");
    mine_patterns(app);
    EXPECT_EQ(model.request_count(), 1u);
}

}  // namespace
}  // namespace qir::pattern_mining
