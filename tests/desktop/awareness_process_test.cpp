// The ambient-awareness commands in the real program (--headless, no display): the cognitive
// state, screen awareness and rewind answer through the bridge as the interface calls them,
// and a malformed argument is refused with the key's name.
#include "support/app_process.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

TEST(AwarenessProcess, TheCognitiveScreenAndRewindCommandsAnswerThroughTheBridge) {
    test::TempDir home;
    test::AppProcess app(home.path(), {}, std::string{}, test::Launch{.env = {"DISPLAY="}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    struct Call {
        const char* command;
        json args;
        std::string answer;  // the body of a 200 reply
    };
    const Call calls[] = {
        {"cognitive_key_event", {{"intervalMs", 120}, {"isBackspace", false}}, "null"},
        {"cognitive_set_enabled", {{"enabled", true}}, "null"},
        {"get_cognitive_history", {{"hours", 24}}, "[]"},
        {"screen_awareness_status", json::object(), R"({"context_count":0,"enabled":false,"interval_secs":15})"},
        {"screen_awareness_set_interval", {{"seconds", 0}}, "null"},
        {"screen_awareness_toggle", {{"enabled", false}}, "null"},
        {"screen_awareness_get_context", json::object(), "[]"},
        {"rewind_get_timeline", {{"date", "2001-01-01"}}, "[]"},
        {"rewind_query", {{"query", "what was I doing at 3pm"}}, "[]"},
    };
    for (const Call& c : calls) {
        auto answer = app.invoke(c.command, c.args.dump());
        EXPECT_EQ(answer.status, 200) << c.command << ": " << answer.body;
        EXPECT_EQ(answer.body, c.answer) << c.command;
    }
    auto reading = app.invoke("get_cognitive_state");
    ASSERT_EQ(reading.status, 200) << reading.body;
    EXPECT_EQ(reading.json()["state"], "normal");
    EXPECT_EQ(reading.json().size(), 8u);
    EXPECT_EQ(app.invoke("screen_awareness_status").body, R"({"context_count":0,"enabled":false,"interval_secs":5})");

    auto missing = app.invoke("rewind_get_snapshot", R"({"id":"no-such-snapshot"})");
    EXPECT_NE(missing.status, 200);
    EXPECT_EQ(missing.body, R"("Snapshot not found: Query returned no rows")");
    auto bad_date = app.invoke("rewind_get_timeline", R"({"date":"2018/11/04"})");
    EXPECT_NE(bad_date.status, 200);
    EXPECT_EQ(bad_date.body, R"("Invalid date '2018/11/04' — expected YYYY-MM-DD")");
    auto bad_hours = app.invoke("get_cognitive_history", R"({"hours":-1})");
    EXPECT_NE(bad_hours.status, 200);
    EXPECT_THAT(bad_hours.body, HasSubstr("hours"));
    EXPECT_THAT(app.invoke("rewind_query", "{}").body, HasSubstr("query"));
}

}  // namespace
}  // namespace qir
