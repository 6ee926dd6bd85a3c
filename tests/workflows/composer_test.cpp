// Composer sessions: the recorder's flag held while a demonstration records, the tool calls
// the chat loop reports reaching the session, narration indices, and the stop.
#include "workflows/composer.hpp"

#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/temp_dir.hpp"
#include "work/task_world.hpp"
#include "workflows/recorder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::composer {
namespace {

using nlohmann::json;

class ComposerSessions : public ::testing::Test {
protected:
    void SetUp() override {
        app.state().manage(recorder_state);
        app.state().manage(composer);
    }
    template <class Body>
    auto call(Body body, const char* command, json payload) {
        shell::Payload held = std::move(payload);
        return body(app, shell::Args(command, held));
    }
    json stop() {
        auto stopped = call(composer_stop, "composer_stop", json::object());
        EXPECT_TRUE(stopped) << stopped.error();
        return stopped ? json::parse(stopped->dump()) : json();
    }
    void tool_call(const std::string& tool) {
        cloud_llm::notify_tool_call_observers(app, cloud_llm::ToolCallSeen{"conv", "internal", tool, json{{"path", "/x"}},
                                                                           std::string(600, 'r'), true});
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<recorder::RecorderState> recorder_state = std::make_shared<recorder::RecorderState>();
    std::shared_ptr<ComposerState> composer = std::make_shared<ComposerState>();
    test::EventLog events{app};
};

TEST_F(ComposerSessions, ToolCallsOfTheChatLoopReachTheSessionAtItsStop) {
    // The recorder holds a session with one captured action before the composer starts.
    *recorder_state->session.lock() = recorder::RecordingSession{"rec-1", "r", "t0", std::nullopt,
                                                                 {{"t0", "app_switch", "XLogo", "", R"({"from":"","to":"XLogo"})"}}};
    tool_call("qir_before");  // not recording yet: nothing
    auto id = call(composer_start, "composer_start", json{{"name", "demo"}});
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->get<std::string>().size(), 36u);
    EXPECT_TRUE(*recorder_state->recording.lock());
    shell::Payload start_payload = json{{"name", "x"}};
    EXPECT_EQ(recorder::recorder_start(app, shell::Args("recorder_start", start_payload)).error(), "Already recording");

    ASSERT_TRUE(call(composer_add_narration, "composer_add_narration", json{{"transcript", "first I open it"}}));
    tool_call("qir_read_file");
    json session = stop();
    EXPECT_FALSE(*recorder_state->recording.lock());
    std::vector<std::string> keys;
    for (auto& [key, value] : session.items()) keys.push_back(key);
    ASSERT_EQ(session["actions"].size(), 2u);
    EXPECT_EQ(session["actions"][0]["action_type"], "app_switch");
    json call_step = session["actions"][1];
    EXPECT_EQ(call_step["action_type"], "tool_call");
    EXPECT_EQ(call_step["app_name"], "QIR");
    EXPECT_EQ(call_step["window_title"], "qir_read_file");
    EXPECT_EQ(call_step["details"]["output_preview"].get<std::string>().size(), 500u);
    EXPECT_EQ(call_step["details"]["input"], (json{{"path", "/x"}}));
    EXPECT_EQ(session["narration_segments"][0]["action_index"], nullptr);
    EXPECT_FALSE(session["ended_at"].is_null());

    // After the stop narration carries the last step's index; a second stop appends the
    // recorder's actions once more.
    ASSERT_TRUE(call(composer_add_narration, "composer_add_narration", json{{"transcript", "then I read"}}));
    auto narrated = events.named("composer-narration");
    ASSERT_EQ(narrated.size(), 2u);
    EXPECT_EQ(narrated[0].text, R"({"action_index":null,"transcript":"first I open it"})");
    EXPECT_EQ(narrated[1].text, R"({"action_index":1,"transcript":"then I read"})");
    EXPECT_EQ(stop()["actions"].size(), 4u);
}

TEST_F(ComposerSessions, StartReplacesAndStopWithoutASessionFails) {
    ASSERT_TRUE(call(composer_add_narration, "composer_add_narration", json{{"transcript", "nobody listens"}}).value().is_null());
    EXPECT_TRUE(events.named("composer-narration").empty());
    EXPECT_EQ(call(composer_stop, "composer_stop", json::object()).error(), "No active session");

    auto first = call(composer_start, "composer_start", json{{"name", "one"}}).value();
    ASSERT_TRUE(call(composer_add_narration, "composer_add_narration", json{{"transcript", "lost"}}));
    auto second = call(composer_start, "composer_start", json{{"name", "two"}}).value();
    EXPECT_NE(first, second);
    json session = stop();  // the recorder holds no session: no steps, all narration
    EXPECT_EQ(session["id"], second);
    EXPECT_EQ(session["actions"], json::array());
    EXPECT_EQ(session["narration_segments"], json::array());
}

}  // namespace
}  // namespace qir::composer
