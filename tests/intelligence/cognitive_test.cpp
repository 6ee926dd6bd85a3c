// The cognitive state engine on a real SQLCipher file and the manual clock, reached as the
// interface reaches it (an in-process bridge: keystroke reports in, readings and events out);
// the loop's timing.
#include "intelligence/cognitive.hpp"

#include "intelligence/intelligence_world.hpp"
#include "work/bridge_client.hpp"
#include "workflows/loop_timing.hpp"


namespace qir::cognitive {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class Cognitive : public test::LoopTiming {};

TEST_F(Cognitive, TicksOnAFixedFiveSecondGrid) {
    // A tick that takes 2 s does not push the grid back (a fixed delay would give 10, 17, 24).
    keep(spawn_cognitive_loop(app, [this](shell::App&) {
        record();
        m_clock->advance(2s);
    }));
    expect_passes_at({10s, 15s, 20s, 25s});
}

TEST_F(Cognitive, ATickThatOverrunsSkipsTheMissedGridPoints) {
    keep(spawn_cognitive_loop(app, [this](shell::App&) {
        record();
        m_clock->advance(7s);
    }));
    expect_passes_at({10s, 20s, 30s});
}

class CognitiveEngine : public test::IntelligenceWorld {
protected:
    void SetUp() override {
        IntelligenceWorld::SetUp();
        engine = app.state().manage(std::make_shared<CognitiveStateEngine>(utc::rfc3339(clock->now())));
        ui.emplace(app);
        ASSERT_TRUE(ui->connected());
    }
    void TearDown() override {
        ui.reset();
        IntelligenceWorld::TearDown();
    }

    void keys(const std::vector<std::pair<std::uint64_t, bool>>& reports) {
        for (auto [interval, backspace] : reports) {
            auto sent = ui->call("cognitive_key_event", {{"intervalMs", interval}, {"isBackspace", backspace}});
            ASSERT_EQ(sent.status, 200) << sent.body.dump();
            EXPECT_TRUE(sent.body.is_null());
        }
    }
    static std::vector<std::pair<std::uint64_t, bool>> repeated(std::size_t count, std::uint64_t interval, bool backspace) {
        return std::vector<std::pair<std::uint64_t, bool>>(count, {interval, backspace});
    }
    json state() {
        auto answer = ui->call("get_cognitive_state");
        EXPECT_EQ(answer.status, 200);
        return answer.body;
    }
    std::size_t changes_seen() {
        std::size_t count = 0;
        for (const auto& e : ui->events())
            if (e.name == "cognitive-state-changed") ++count;
        return count;
    }

    std::shared_ptr<CognitiveStateEngine> engine;
    std::optional<test::BridgeClient> ui;
};

TEST_F(CognitiveEngine, TheExamplesClassifyAsTheRulesSay) {
    std::vector<std::pair<std::uint64_t, bool>> slow_with_errors = repeated(3, 3000, false);  // 3 of 4 typed intervals are pauses
    slow_with_errors.push_back({100, false});
    for (int i = 0; i < 2; ++i) slow_with_errors.push_back({200, true});  // error rate 2 / 6
    std::vector<std::pair<std::uint64_t, bool>> slow_clean = repeated(3, 3000, false);
    slow_clean.push_back({100, false});
    slow_clean.push_back({100, true});  // error rate 1 / 5 = 0.2 > 0.15 ...
    std::vector<std::pair<std::uint64_t, bool>> slow_few_errors = repeated(6, 3000, false);
    for (int i = 0; i < 3; ++i) slow_few_errors.push_back({100, false});
    slow_few_errors.push_back({100, true});  // ... but 1 / 10 is not
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, bool>> reports;
        const char* state;
        double confidence, wpm, error_rate, pause_ratio;
    };
    const Case cases[] = {
        {"four keystrokes: no typing data", repeated(4, 150, false), "normal", 0.4, 0, 0, 0},
        {"ten quick keystrokes", repeated(10, 150, false), "flow", 0.8, 80, 0, 0},
        {"ten backspaces", repeated(10, 150, true), "normal", 0.4, 24, 1, 0},
        {"steady typing", repeated(10, 300, false), "focused", 0.7, 40, 0, 0},
        {"pauses and errors", slow_with_errors, "fatigued", 0.7, 60000.0 / (2275.0 * 5), 2.0 / 6, 0.75},
        {"pauses, an error in five", slow_clean, "fatigued", 0.7, 60000.0 / (2275.0 * 5), 0.2, 0.75},
        {"pauses, few errors", slow_few_errors, "fatigued", 0.55, 60000.0 / (18300.0 / 9 * 5), 0.1, 6.0 / 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->keystrokes.lock()->clear();
        keys(c.reports);
        evaluate(app);
        json reading = state();
        EXPECT_EQ(reading["state"], c.state);
        EXPECT_DOUBLE_EQ(reading["confidence"].get<double>(), c.confidence);
        EXPECT_NEAR(reading["typing_wpm"].get<double>(), c.wpm, 1e-9);
        EXPECT_NEAR(reading["error_rate"].get<double>(), c.error_rate, 1e-9);
        EXPECT_NEAR(reading["pause_ratio"].get<double>(), c.pause_ratio, 1e-9);
        EXPECT_EQ(reading["pitch_variance"], 0.0);
        EXPECT_EQ(reading["speech_rate"], 0.0);
        EXPECT_EQ(reading["updated_at"], "2026-03-14T12:00:00+00:00");
    }
    // The reading's keys in their declared order.
    std::vector<std::string> order;
    const nlohmann::ordered_json shown = to_json(current_reading(*engine));
    for (const auto& [key, value] : shown.items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"state", "confidence", "typing_wpm", "error_rate", "pause_ratio", "pitch_variance",
                                               "speech_rate", "updated_at"}));
}

TEST_F(CognitiveEngine, VoiceDataTakesRuleThreeAwayAndEnablesTheVoiceRules) {
    // No producer feeds voice samples in this system; the rules still read them as written.
    Measures typing_only = measure(std::deque<KeystrokeSample>(10, {0, 300, false}), {});
    EXPECT_EQ(classify(typing_only).state, "focused");
    std::deque<VoiceSample> voice;
    for (int i = 0; i < 10; ++i) voice.push_back({static_cast<std::uint64_t>(1000 + i * 100), i % 2 ? 100.0f : 200.0f, -10.0f});
    voice.push_back({5000, 500, -50});  // not voiced: too quiet
    Measures both = measure(std::deque<KeystrokeSample>(10, {0, 300, false}), voice);
    EXPECT_TRUE(both.voice);
    EXPECT_DOUBLE_EQ(both.pitch_variance, 2500);
    EXPECT_DOUBLE_EQ(both.speech_rate, 10 / 0.9 * 0.03);
    EXPECT_EQ(classify(both).state, "normal");  // speech too slow for rule 2, and rule 3 wants no voice
}

TEST_F(CognitiveEngine, OnlyAChangeOfStateIsAnnouncedAndLogged) {
    keys(repeated(10, 150, false));
    evaluate(app);  // normal -> flow
    ASSERT_TRUE(ui->wait_for([](const auto& e) { return e.name == "cognitive-state-changed"; }));
    clock->advance(1s);
    keys(repeated(2, 150, false));
    evaluate(app);  // still flow: the reading moves on, nothing is announced or logged
    EXPECT_EQ(state()["updated_at"], "2026-03-14T12:00:01+00:00");
    engine->keystrokes.lock()->clear();
    keys(repeated(4, 150, false));
    evaluate(app);  // flow -> normal
    ASSERT_TRUE(ui->wait_for([](const auto& e) { return e.name == "cognitive-state-changed" && e.data["state"] == "normal"; }));
    EXPECT_EQ(changes_seen(), 2u);
    auto changes = events.named("cognitive-state-changed");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].text,
              R"({"state":"flow","confidence":0.8,"typing_wpm":80.0,"error_rate":0.0,"pause_ratio":0.0,"pitch_variance":0.0,"speech_rate":0.0,"updated_at":"2026-03-14T12:00:00+00:00"})");
    EXPECT_EQ(scalar("SELECT group_concat(timestamp || ' ' || state || ' ' || confidence || ' ' || typing_wpm, '; ') FROM cognitive_state_log"),
              "2026-03-14 12:00:00 flow 0.8 80.0; 2026-03-14 12:00:01 normal 0.4 0.0");
    EXPECT_EQ(*engine->last_state.lock(), "normal");
}

TEST_F(CognitiveEngine, TheQueueKeeps512AndAMinute) {
    for (std::uint64_t i = 0; i < MAX_KEYSTROKES + 1; ++i) record_keystroke(*engine, i, false);
    {
        auto queue = engine->keystrokes.lock();
        ASSERT_EQ(queue->size(), MAX_KEYSTROKES);
        EXPECT_EQ(queue->front().interval_ms, 1u);  // the first report went
        EXPECT_EQ(queue->back().interval_ms, 512u);
        queue->clear();
    }
    keys(repeated(3, 150, false));
    clock->advance(2s);
    keys(repeated(2, 150, false));
    clock->advance(59s);  // the first three are 61 s old, the last two 59 s
    evaluate(app);
    auto queue = engine->keystrokes.lock();
    EXPECT_EQ(queue->size(), 2u);
}

TEST_F(CognitiveEngine, SwitchedOffItKeepsItsReadingAndStillQueuesReports) {
    keys(repeated(10, 150, false));
    evaluate(app);
    ASSERT_EQ(ui->call("cognitive_set_enabled", {{"enabled", false}}).status, 200);
    engine->keystrokes.lock()->clear();
    keys(repeated(10, 150, true));
    clock->advance(120s);
    evaluate(app);  // no evaluation and no pruning while off
    EXPECT_EQ(state()["state"], "flow");
    EXPECT_EQ(state()["updated_at"], "2026-03-14T12:00:00+00:00");
    EXPECT_EQ(engine->keystrokes.lock()->size(), 10u);
    ASSERT_EQ(ui->call("cognitive_set_enabled", {{"enabled", true}}).status, 200);
    evaluate(app);  // the queued backspaces are read once more, then they are two minutes old and go
    EXPECT_EQ(state()["state"], "normal");
    EXPECT_TRUE(engine->keystrokes.lock()->empty());
    // A missing or malformed argument is refused before the body runs.
    EXPECT_EQ(ui->call("cognitive_key_event", {{"intervalMs", -1}, {"isBackspace", false}}).status, 400);
    EXPECT_EQ(ui->call("cognitive_key_event", {{"intervalMs", 10}}).status, 400);
    EXPECT_EQ(ui->call("cognitive_set_enabled", {{"enabled", "no"}}).status, 400);
}

TEST_F(CognitiveEngine, TheHistoryReadsBackFromTheCutOff) {
    sql("INSERT INTO cognitive_state_log (timestamp, state, confidence, typing_wpm, error_rate, pitch_variance, speech_rate) VALUES "
        "('0001-01-01 00:00:00', 'focused', 0.7, 40, 0, 0, 0), ('2026-03-14 10:59:59', 'stressed', 0.6, 10, 0.3, 1600, 0), "
        "('2026-03-14 11:30:00', 'fatigued', 0.55, 12, 0.1, 0, 0), ('2026-03-14 11:40:00', 'flow', 'high', 80, 0, 0, 0)");
    keys(repeated(10, 150, false));
    evaluate(app);  // a row at 12:00:00, now
    auto history = [&](json hours) {
        auto answer = ui->call("get_cognitive_history", {{"hours", hours}});
        EXPECT_EQ(answer.status, 200) << answer.body.dump();
        std::vector<std::string> states;
        for (const json& r : answer.body) {
            states.push_back(r["state"].get<std::string>() + "@" + r["updated_at"].get<std::string>());
            EXPECT_EQ(r["pause_ratio"], 0.0);
        }
        return states;
    };
    EXPECT_TRUE(history(0).empty());  // strictly newer than this second
    // An hour back: the row at 11:30; the one whose confidence is not a number is left out.
    EXPECT_EQ(history(1), (std::vector<std::string>{"fatigued@2026-03-14 11:30:00", "flow@2026-03-14 12:00:00"}));
    // Hours reaching before the year 1 answer every readable row.
    EXPECT_EQ(history(4294967295u), (std::vector<std::string>{"focused@0001-01-01 00:00:00", "stressed@2026-03-14 10:59:59",
                                                               "fatigued@2026-03-14 11:30:00", "flow@2026-03-14 12:00:00"}));
    EXPECT_EQ(ui->call("get_cognitive_history", {{"hours", 4294967296u}}).status, 400);
}

}  // namespace
}  // namespace qir::cognitive
