// App-usage routines on a real SQLCipher file and the manual clock, with scripted replies of
// the hosted API's stand-in: when an analysis asks a model, how its reply is read and stored,
// the offers and their once-a-day rule, the sampler on a private display, the model's tool;
// the loop's timing.
#include "intelligence/patterns.hpp"

#include "desktop/platform.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "intelligence/intelligence_world.hpp"
#include "shell/ipc.hpp"
#include "support/env_override.hpp"
#include "support/front_window.hpp"
#include "support/line_peer.hpp"
#include "support/run_program.hpp"
#include "support/xvfb.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>

#include <thread>

namespace qir::patterns {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class PatternLoop : public test::LoopTiming {};

TEST_F(PatternLoop, AMinuteWhileScreenAwarenessIsOffFiveMinutesAfterEachSampleWhileOn) {
    keep(spawn_pattern_loop(app, [this](shell::App&) { record(); }));
    advance(120s + 3min);
    EXPECT_TRUE(runs().empty());
    // The JSON value true counts as on, as the text "true" does.
    ASSERT_TRUE(settings::store_set(app, "screen_awareness_enabled", true));
    expect_passes_at({120s + 4min, 120s + 9min});
    ASSERT_TRUE(settings::store_set(app, "screen_awareness_enabled", "True"));
    advance_to(120s + 20min);
    EXPECT_EQ(runs().size(), 2u);
    ASSERT_TRUE(settings::store_set(app, "screen_awareness_enabled", "true"));
    expect_passes_at({120s + 21min, 120s + 26min});
}

class Routines : public test::IntelligenceWorld {
protected:
    void SetUp() override {
        IntelligenceWorld::SetUp();
        app.state().manage<shell::Notifier>(notifier);
        // Outside the window, and alone in its group: neither counts.
        sql("INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name) VALUES ('2026-02-01 09:00:00', 1, 9, 'Old'), "
            "('2026-02-02 09:00:00', 1, 9, 'Old'), ('2026-03-14 09:00:00', 1, 9, 'Single')");
    }
    // `groups` distinct (day, hour, app) groups of two notes each, from the last two weeks.
    void notes(int groups) {
        for (int g = 0; g < groups; ++g)
            for (int copy = 0; copy < 2; ++copy)
                sql(fmt::format("INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name, window_title) VALUES "
                                "('2026-03-1{} 0{}:00:00', {}, {}, 'App {}', '')",
                                copy + 2, g % 10, g % 7, g, g));
    }
    Result<void> run() { return run_analysis(app); }
    std::vector<DetectedPattern> detected() {
        auto conn = database->lock();
        return list_detected(conn).value();
    }
    void routine(const std::string& id, std::optional<int> day, int hour, const std::string& apps, std::optional<std::string> last_suggested) {
        sql(fmt::format("INSERT INTO detected_patterns (id, description, day_of_week, typical_hour, app_sequence, frequency, confidence, "
                        "first_seen, last_seen, last_suggested) VALUES ('{}', 'send the {} report', {}, {}, '{}', 'weekly', 0.8, 'x', 'x', {})",
                        id, id, day ? std::to_string(*day) : "NULL", hour, apps, last_suggested ? "'" + *last_suggested + "'" : "NULL"));
    }
    std::vector<std::string> offered() {
        std::vector<std::string> ids;
        for (const auto& e : events.named("qir-suggestion")) ids.push_back(e.payload["pattern_id"]);
        return ids;
    }

    std::shared_ptr<test::RecordingNotifier> notifier = std::make_shared<test::RecordingNotifier>();
    local_time::Zone utc = local_time::zone_named("Etc/UTC");
};

TEST_F(Routines, TenGroupedRowsAreTheLeastThatAsksAModel) {
    notes(9);
    ASSERT_TRUE(run());
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_EQ(settings::get_string(app, "pattern_last_analysis"), std::nullopt);  // the next cycle tries again

    notes(10);  // the nine again plus one more group
    answer("[]");
    ASSERT_TRUE(run());
    ASSERT_EQ(model.request_count(), 1u);
    json request = model.requests()[0].json();
    EXPECT_EQ(request["system"], ANALYZER_PROMPT);
    const std::string data = user_message(0);
    EXPECT_TRUE(data.starts_with("day | hour | app_name | times_seen\n--- | ---- | -------- | ----------\nSun | 00:00 | App 0 | 4\n")) << data;
    EXPECT_THAT(data, HasSubstr("Sat | 06:00 | App 6 | 4\n"));
    EXPECT_THAT(data, HasSubstr("Tue | 09:00 | App 9 | 2\n"));
    EXPECT_THAT(data, Not(HasSubstr("Old")));
    EXPECT_THAT(data, Not(HasSubstr("Single")));
    EXPECT_EQ(settings::get_string(app, "pattern_last_analysis"), "2026-03-14T12:00:00+00:00");
}

TEST_F(Routines, TheReplyIsCutToItsArray) {
    notes(10);
    struct Case {
        const char* name;
        std::string reply;
        std::size_t routines;  // rows after the reply
        std::optional<std::string> fault;
    } cases[] = {
        {"prose around the array",
         "Here is what I found:\n[{\"description\": \"review mail\", \"day_of_week\": 1, \"typical_hour\": 9, \"app_sequence\": [\"Mail\", 3, \"Slack\"], "
         "\"frequency\": \"weekly\", \"confidence\": 0.9, \"suggested_trigger\": \"every Monday morning\"}]\nLet me know.",
         1, std::nullopt},
        {"no bracket at all", "No clear patterns this week.", 1, std::nullopt},
        {"the last bracket before the first", "] nothing [", 1, std::nullopt},
        {"an array that does not parse", "[{\"description\": }]", 1, "Failed to parse pattern analysis: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(settings::write_string(app, "pattern_last_analysis", "before"));
        answer(c.reply);
        auto ran = run();
        EXPECT_EQ(detected().size(), c.routines);
        if (c.fault) {
            ASSERT_FALSE(ran);
            EXPECT_THAT(ran.error(), HasSubstr(*c.fault));
            EXPECT_EQ(settings::get_string(app, "pattern_last_analysis"), "before");
        } else {
            ASSERT_TRUE(ran) << ran.error();
            EXPECT_EQ(settings::get_string(app, "pattern_last_analysis"), "2026-03-14T12:00:00+00:00");
        }
    }
    auto first = detected().at(0);
    EXPECT_TRUE(first.id.starts_with("pat-")) << first.id;
    EXPECT_EQ(first.id.size(), 40u);
    nlohmann::ordered_json shown = to_json(first);
    shown.erase("id");
    EXPECT_EQ(shown.dump(),
              R"({"description":"review mail","day_of_week":1,"typical_hour":9,"app_sequence":["Mail","Slack"],"frequency":"weekly","confidence":0.9,"first_seen":"2026-03-14T12:00:00+00:00","last_seen":"2026-03-14T12:00:00+00:00","times_observed":1,"dismissed":false,"automated":false,"suggested_trigger":"every Monday morning","last_suggested":null})");
}

TEST_F(Routines, ANamedRoutineIsRefreshedAndOddMembersReadAsTheRulesSay) {
    notes(10);
    answer(R"([{"description": "standup notes", "day_of_week": 2, "typical_hour": 10, "app_sequence": ["Notes"], "confidence": 0.9},
               {"description": "daily by a negative day", "day_of_week": -1, "typical_hour": 8, "app_sequence": ["Terminal"], "confidence": 0.7},
               {"description": "daily by a fraction", "day_of_week": 2.5, "app_sequence": ["Calendar"], "confidence": 1},
               {"description": "day nine", "day_of_week": 9, "typical_hour": 7, "app_sequence": ["Music"], "confidence": 0.65, "frequency": 5}])");
    ASSERT_TRUE(run());
    clock->advance(1h);
    answer(R"([{"description": "standup notes, shorter", "day_of_week": 2, "typical_hour": 10, "app_sequence": ["Notes", "Slack"], "confidence": 0.62}])");
    ASSERT_TRUE(run());
    EXPECT_EQ(scalar("SELECT group_concat(description || '|' || ifnull(day_of_week, 'daily') || '|' || typical_hour || '|' || frequency || '|' || "
                     "confidence || '|' || times_observed || '|' || last_seen, '; ') FROM (SELECT * FROM detected_patterns ORDER BY description)"),
              "daily by a fraction|daily|0|daily|1.0|1|2026-03-14T12:00:00+00:00; daily by a negative day|daily|8|daily|0.7|1|2026-03-14T12:00:00+00:00; "
              "day nine|9|7|daily|0.65|1|2026-03-14T12:00:00+00:00; standup notes, shorter|2|10|daily|0.62|2|2026-03-14T13:00:00+00:00");
    // The list is the undismissed routines, most confident first; a dismissed one still matches a later analysis.
    auto listed = detected();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].description, "daily by a fraction");
    shell::Payload dismiss = json{{"patternId", listed[0].id}};
    ASSERT_TRUE(patterns_dismiss(app, shell::Args("patterns_dismiss", dismiss)));
    shell::Payload unknown = json{{"patternId", "pat-none"}};
    EXPECT_TRUE(patterns_dismiss(app, shell::Args("patterns_dismiss", unknown)));
    shell::Payload none = json::object();
    EXPECT_EQ(patterns_get_detected(app, shell::Args("patterns_get_detected", none))->size(), 3u);
}

TEST_F(Routines, FailuresChangeNoRoutineAndKeepTheLastAnalysis) {
    notes(10);
    model.push({.status = 500, .content_type = "application/json", .chunks = {R"({"error":{"type":"api_error","message":"down"}})"}});
    ASSERT_FALSE(run());
    vault = test::install_memory_vault();
    // Only the vault's key counts: the plain setting that start-up moves away is never read.
    ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_api_key", "plain-key"));
    EXPECT_EQ(run().error(), NO_KEY);
    EXPECT_EQ(model.request_count(), 1u);
    EXPECT_TRUE(detected().empty());
    EXPECT_EQ(settings::get_string(app, "pattern_last_analysis"), std::nullopt);
    shell::Payload none = json::object();
    EXPECT_EQ(patterns_run_analysis(app, shell::Args("patterns_run_analysis", none)).error(), NO_KEY);
}

TEST_F(Routines, OffersFollowTheDayTheHourAndTheOnceADayRule) {
    // Saturday (6) at 12:00 UTC.
    routine("a", 6, 12, R"(["Mail","Slack"])", std::nullopt);
    routine("b", 6, 12, R"(["Slack"])", "2026-03-13T13:00:00+00:00");   // 23 hours ago
    routine("c", 6, 12, R"(["slack"])", "2026-03-13T12:00:00+00:00");   // 24 hours ago; LIKE ignores case
    routine("d", std::nullopt, 12, R"(["Slack"])", std::nullopt);        // every day
    routine("e", 5, 12, R"(["Slack"])", std::nullopt);                   // Friday
    routine("f", 6, 11, R"(["Slack"])", std::nullopt);                   // another hour
    routine("g", 6, 12, R"(["Slack"])", "not a time");
    sql("UPDATE detected_patterns SET dismissed = 1 WHERE id = 'g'");
    offer_routines(app, "Slack", utc);
    EXPECT_EQ(offered(), (std::vector<std::string>{"a", "c", "d"}));
    auto first = events.named("qir-suggestion").at(0);
    EXPECT_EQ(first.text,
              R"({"app_name":"Slack","pattern_description":"send the a report","pattern_id":"a","suggestion":"I've noticed you send the a report around this time. Want me to learn this workflow so I can handle it for you?","type":"pattern","window_title":""})");
    ASSERT_TRUE(notifier->wait_count(3));
    EXPECT_EQ(notifier->taken().at(0), (std::pair<std::string, std::string>{"QIR noticed a pattern", "You send the a report around this time. Want me to automate it?"}));
    EXPECT_EQ(scalar("SELECT last_suggested FROM detected_patterns WHERE id = 'a'"), "2026-03-14T12:00:00+00:00");

    // Offered once a day: the same cycle again offers nothing.
    offer_routines(app, "Slack", utc);
    EXPECT_EQ(offered().size(), 3u);
    // The daily routine comes again at its hour on every weekday.
    for (int day = 1; day <= 7; ++day) {
        clock->advance(24h);
        offer_routines(app, "Slack", utc);
    }
    std::size_t daily = 0;
    for (const std::string& id : offered()) daily += id == "d";
    EXPECT_EQ(daily, 8u);
}

TEST_F(Routines, TheModelsToolListsTheRoutines) {
    auto empty = cloud_llm::run_builtin_tool("qir_suggest_pack", json::object(), "chat", app);
    EXPECT_EQ(empty.text, "No app-usage routines have been learned yet.");
    routine("a", 1, 9, R"(["Mail","Slack"])", std::nullopt);
    routine("d", std::nullopt, 17, R"([])", std::nullopt);
    sql("UPDATE detected_patterns SET suggested_trigger = 'every Monday at nine' WHERE id = 'a'");
    auto tool = cloud_llm::run_builtin_tool("qir_suggest_pack", json::object(), "chat", app);
    ASSERT_EQ(tool.kind, cloud_llm::ToolRun::Kind::Done);
    EXPECT_THAT(tool.text, HasSubstr("2 app-usage routines learned"));
    EXPECT_THAT(tool.text, HasSubstr("- send the a report (Mon at 09:00, weekly; confidence 0.80, seen 1 time)\n  Apps: Mail → Slack\n  Trigger: every Monday at nine"));
    EXPECT_THAT(tool.text, HasSubstr("- send the d report (every day at 17:00, weekly; confidence 0.80, seen 1 time)\n  Apps: none named"));
}

// The sampler on a private display, with Openbox and a window of the test's whose class xdotool sets.
TEST_F(Routines, TheSamplerNotesTheWindowInFrontButNeverAPrivacySensitiveOne) {
    auto server = test::Xvfb::start("640x480x24");
    ASSERT_TRUE(server) << server.error();
    test::EnvOverride display("DISPLAY", (*server)->display());
    test::LinePeer openbox({"openbox", "--sm-disable"});
    auto wait_until = [](auto done) {
        for (auto until = std::chrono::steady_clock::now() + 30s; !done(); std::this_thread::sleep_for(20ms))
            if (std::chrono::steady_clock::now() > until) return false;
        return true;
    };
    ASSERT_TRUE(wait_until([&] { return test::window_manager_ready((*server)->display()); }));
    test::FrontWindow window((*server)->display());
    ASSERT_EQ(window.failure(), "");
    auto front = [&](const std::string& cls) {
        ASSERT_EQ(window.set_class(cls), "");
        ASSERT_TRUE(wait_until([&] { return platform::frontmost_app_window().name == cls; }));
    };
    ASSERT_TRUE(settings::write_string(app, "pattern_last_analysis", "2026-03-14T11:00:00+00:00"));  // not due
    sql("DELETE FROM activity_samples");

    front("Bitwarden");
    sample_and_analyse(app, utc);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_samples"), "0");

    routine("a", 6, 12, R"(["Planner"])", std::nullopt);
    front("Planner");
    sample_and_analyse(app, local_time::zone_named("Etc/GMT-2"));  // 14:00 there: no offer at 12
    EXPECT_EQ(scalar("SELECT timestamp || ' ' || day_of_week || ' ' || hour || ' ' || app_name FROM activity_samples"),
              "2026-03-14 12:00:00 6 14 Planner");
    EXPECT_TRUE(offered().empty());
    sample_and_analyse(app, utc);
    EXPECT_EQ(offered(), std::vector<std::string>{"a"});
    EXPECT_EQ(model.request_count(), 0u);
}

}  // namespace
}  // namespace qir::patterns
