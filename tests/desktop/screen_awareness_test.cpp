// Screen awareness: the loop's timing on the manual clock, the start-up settings, the commands,
// the privacy test, the answer reader and the fingerprint (against Python's own SipHash-1-3);
// then whole cycles on a private display (Xvfb with Openbox) against the hosted API's
// stand-in, the key in the vault only and the notifications seen on a private session bus by
// `dbus-monitor`; and the local route with the stand-in Ollama on its real port, in a network
// of the test's own.
#include "desktop/screen_awareness.hpp"

#include "core/encoding.hpp"
#include "desktop/platform.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/ipc.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/env_override.hpp"
#include "support/fake_llm_server.hpp"
#include "support/front_window.hpp"
#include "support/inside.hpp"
#include "support/line_peer.hpp"
#include "support/notification_watch.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "work/task_world.hpp"
#include "workflows/loop_timing.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qir::screen_awareness {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

Result<json> call(Result<json> (*command)(shell::App&, const shell::Args&), shell::App& app, json args = json::object()) {
    shell::Payload payload = std::move(args);
    return command(app, shell::Args("command", payload));
}
Result<nlohmann::ordered_json> call(Result<nlohmann::ordered_json> (*command)(shell::App&, const shell::Args&), shell::App& app) {
    shell::Payload payload = json::object();
    return command(app, shell::Args("command", payload));
}

class ScreenAwarenessLoop : public test::LoopTiming {
protected:
    void SetUp() override {
        LoopTiming::SetUp();
        state = app.state().manage(std::make_shared<ScreenAwarenessState>());
    }
    std::shared_ptr<ScreenAwarenessState> state;
    test::EventLog events{app};
};

TEST_F(ScreenAwarenessLoop, TheFirstCycleAtOnceThenTheIntervalReadBeforeEachCycle) {
    state->enabled = true;
    bool first = true;
    keep(spawn_awareness_loop(
        app,
        [&](shell::App&) {
            record();
            // A change during a cycle counts from the next one: this wait is still 15 s.
            if (std::exchange(first, false)) state->interval_secs = 30;
        },
        [] { return true; }));
    expect_passes_at({0s, 15s, 45s, 75s});
}

TEST_F(ScreenAwarenessLoop, SwitchedOffItLooksAgainEveryFiveSeconds) {
    int asked = 0;
    keep(spawn_awareness_loop(app, [&](shell::App&) { record(); }, [&] { return ++asked, true; }));
    for (auto at : {0s, 5s, 10s, 12s}) advance_to(at);
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(asked, 0);  // nothing is probed while off
    state->enabled = true;  // seen at the look at 15 s
    expect_passes_at({15s, 30s});
}

TEST_F(ScreenAwarenessLoop, WithoutADisplayItSwitchesOffAndSaysSoOncePerSwitchOn) {
    test::EnvOverride no_display("DISPLAY", std::nullopt);
    ASSERT_FALSE(platform::screen_recording_granted());
    ASSERT_TRUE(call(screen_awareness_toggle, app, {{"enabled", true}}));
    keep(spawn_awareness_loop(app));
    advance_to(1s);
    EXPECT_FALSE(state->enabled.load());
    advance_to(60s);
    EXPECT_EQ(events.named("screen-permission-needed").size(), 1u);
    EXPECT_EQ(events.named("screen-permission-needed")[0].text, "{}");
    // The setting stays on; switching on again asks again, once.
    EXPECT_EQ(settings::get_string(app, "screen_awareness_enabled"), "true");
    ASSERT_TRUE(call(screen_awareness_toggle, app, {{"enabled", true}}));
    advance_to(90s);
    EXPECT_EQ(events.named("screen-permission-needed").size(), 2u);
    EXPECT_TRUE(state->contexts.lock()->empty());
}

TEST(ScreenAwarenessSettings, TheStartUpSettingsAndTheCommandsKeepTheBounds) {
    struct Case {
        json settings;
        bool enabled;
        std::uint64_t interval;
    } cases[] = {
        {{{"screen_awareness_interval", "+30"}}, false, 30},
        {{{"screen_awareness_interval", "-1"}}, false, 15},
        {{{"screen_awareness_interval", "abc"}}, false, 15},
        {{{"screen_awareness_interval", ""}}, false, 15},
        {{{"screen_awareness_interval", "2"}}, false, 5},
        {{{"screen_awareness_interval", "600"}}, false, 60},
        {{{"screen_awareness_interval", 30}}, false, 15},  // not a JSON string
        {{{"screen_awareness_enabled", "True"}}, false, 15},
        {{{"screen_awareness_enabled", true}}, false, 15},
        {{{"screen_awareness_enabled", "true"}}, true, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        test::TempDir dir;
        test::write_file(dir.path() / "settings.json", c.settings.dump());
        shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
        apply_settings(app);  // nothing registered yet: nothing happens
        auto state = app.state().manage(std::make_shared<ScreenAwarenessState>());
        apply_settings(app);
        EXPECT_EQ(state->enabled.load(), c.enabled);
        EXPECT_EQ(state->interval_secs.load(), c.interval);
    }

    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto state = app.state().manage(std::make_shared<ScreenAwarenessState>());
    for (auto [asked, kept] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {3600, 60}, {20, 20}}) {
        ASSERT_TRUE(call(screen_awareness_set_interval, app, {{"seconds", asked}}));
        EXPECT_EQ(state->interval_secs.load(), kept);
        EXPECT_EQ(settings::get_string(app, "screen_awareness_interval"), std::to_string(kept));
    }
    EXPECT_FALSE(call(screen_awareness_set_interval, app, {{"seconds", -5}}));
    ASSERT_TRUE(call(screen_awareness_toggle, app, {{"enabled", false}}));
    EXPECT_EQ(settings::get_string(app, "screen_awareness_enabled"), "false");
    EXPECT_EQ(call(screen_awareness_status, app)->dump(), R"({"context_count":0,"enabled":false,"interval_secs":20})");
    EXPECT_EQ(call(screen_awareness_get_context, app)->dump(), "[]");
}

TEST(ScreenAwarenessPrivacy, NamesAndWordsAnywhereInTheLowerCasedName) {
    struct Case {
        const char* name;
        bool sensitive;
    } cases[] = {
        {"KeePassXC", true},       {"keepassxc", true},         {"1Password 7", true},   {"Outdoor Planner", true},  // "td"
        {"Purchase Tracker", true},  // "chase"
        {"MyBanking App", true},   {"Crypto WALLET", true},     {"Authy Desktop", true}, {"Notes", false},
        {"Firefox", false},        {"", false},                 {"Xterm", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_privacy_sensitive_app(c.name), c.sensitive) << c.name;
}

TEST(ScreenAwarenessAnswers, TheReplyIsReadFromItsOutermostBraces) {
    struct Case {
        const char* name;
        std::string answer;
        std::string activity;
        bool stuck;
        std::optional<std::string> suggestion;
    } cases[] = {
        {"chatter around the object",
         "Sure! Here you go:\n{\"activity\": \"editing\", \"stuck\": true, \"suggestion\": \"Click Retry in the sync error banner\"}\nHope that helps.",
         "editing", true, "Click Retry in the sync error banner"},
        {"generic advice", R"({"activity": "editing", "stuck": true, "suggestion": "Try to restart the app"})", "editing", true, std::nullopt},
        {"generic advice in capitals", R"({"activity": "x", "stuck": true, "suggestion": "CLEAR YOUR CACHE first"})", "x", true, std::nullopt},
        {"stuck as text", R"({"activity": "reading", "stuck": "true", "suggestion": "Press Save"})", "reading", false, "Press Save"},
        {"an empty suggestion", R"({"activity": "a", "stuck": true, "suggestion": ""})", "a", true, ""},
        {"a null suggestion", R"({"activity": "a", "stuck": true, "suggestion": null})", "a", true, std::nullopt},
        {"a number for activity", R"({"activity": 5, "stuck": false})", "unknown", false, std::nullopt},
        {"no JSON", "I cannot see the screen.", "unknown", false, std::nullopt},
        {"the last brace before the first", "} nothing here {", "unknown", false, std::nullopt},
        {"braces that are no JSON", "{activity: typing}", "unknown", false, std::nullopt},
        {"an array", R"([{"activity": "typing"}])", "typing", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading reading = read_answer(c.answer);
        EXPECT_EQ(reading.activity, c.activity);
        EXPECT_EQ(reading.stuck, c.stuck);
        EXPECT_EQ(reading.suggestion, c.suggestion);
    }
}

// Python's own hash of bytes, SipHash-1-3; with PYTHONHASHSEED=0 its key is zero.
std::uint64_t python_siphash13(const std::string& bytes) {
    auto run = test::run_program({"/usr/bin/python3", "-c",
                                  "import sys; assert sys.hash_info.algorithm == 'siphash13'; "
                                  "print(hash(bytes.fromhex(sys.argv[1])) & 0xffffffffffffffff)",
                                  encoding::hex_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))},
                                 {{"PYTHONHASHSEED", "0"}});
    EXPECT_EQ(run.status, 0) << run.errors;
    return run.status == 0 ? std::stoull(run.output) : 0;
}

TEST(ScreenAwarenessFingerprint, SipHashOneThreeOfEveryThousandthByteAsPythonComputesIt) {
    std::string png(4321, '\0');
    for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>((i * 7 + 3) % 251);
    const std::string sampled{png[0], png[1000], png[2000], png[3000], png[4000]};
    struct Case {
        std::string image, sampled;
    } cases[] = {{png, sampled}, {"abcdefgh12345", "a"}, {std::string(1000, 'x') + "yz", "xy"}};
    for (const Case& c : cases) EXPECT_EQ(fingerprint(c.image), python_siphash13(c.sampled)) << c.sampled.size();
    EXPECT_NE(fingerprint(png), fingerprint(png.substr(0, 4000)));
}

// ---- whole cycles on a display ----

constexpr const char* DISPLAY_SUITE = "DISABLED_ScreenAwarenessOnDisplay";
constexpr const char* OLLAMA_SUITE = "DISABLED_ScreenAwarenessOllamaInside";
constexpr auto DISPLAY_WAIT = 30s;

template <class F>
bool wait_until(F done) {
    auto until = std::chrono::steady_clock::now() + DISPLAY_WAIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(ScreenAwarenessDisplay, CyclesOnAPrivateDisplayAndBus) {
    auto run = test::run_inside_session_bus(DISPLAY_SUITE);
    EXPECT_EQ(test::check_inside_run(run, 4), "");
}

TEST(ScreenAwarenessDisplay, TheLocalRouteMeetsTheOllamaPortInANetworkOfItsOwn) {
    auto run = test::run_inside_session_bus(OLLAMA_SUITE, /*own_network=*/true);
    EXPECT_EQ(test::check_inside_run(run, 1), "");
}

// A display (Openbox on Xvfb when asked), the hosted API's stand-in with the key in the vault.
class CycleWorld : public ::testing::Test {
protected:
    void start(const char* suite, bool window_manager) {
        if (!test::inside(suite)) GTEST_SKIP() << "runs inside ScreenAwarenessDisplay's child";
        auto server = test::Xvfb::start("800x600x24");
        ASSERT_TRUE(server) << server.error();
        xvfb = std::move(*server);
        display.emplace("DISPLAY", xvfb->display());
        if (window_manager) {
            openbox = std::make_unique<test::LinePeer>(std::vector<std::string>{"openbox", "--sm-disable"});
            ASSERT_TRUE(wait_until([&] { return test::window_manager_ready(xvfb->display()); })) << "Openbox did not come up";
        }
        vault = test::install_memory_vault(json{{"cloud.anthropic.api_key", "sk-ant-screen-0123456789"}}.dump());
        ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", model.url("/v1/messages")));
        state = app.state().manage(std::make_shared<ScreenAwarenessState>());
        state->enabled = true;
    }
    void TearDown() override {
        if (vault) test::install_memory_vault();
    }
    test::ProgramRun x11(const std::vector<std::string>& args) { return test::run_program(args, {{"DISPLAY", xvfb->display()}}); }
    void answer(const std::string& text) { model.push({.chunks = test::anthropic_text_stream({text}, 100, 20)}); }
    // Runs a cycle on a screen that counts as new.
    Result<void> fresh_cycle() {
        *state->last_hash.lock() = 0;
        return analysis_cycle(app);
    }
    std::optional<std::string> suggestion_text(std::size_t event) {
        auto seen = events.named("qir-suggestion");
        if (event >= seen.size()) return std::nullopt;
        return seen[event].payload["suggestion"].get<std::string>();
    }

    std::unique_ptr<test::Xvfb> xvfb;
    std::optional<test::EnvOverride> display;
    std::unique_ptr<test::LinePeer> openbox;
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    test::FakeLlmServer model;
    std::shared_ptr<test::MemoryVaultState> vault;
    std::shared_ptr<ScreenAwarenessState> state;
    test::EventLog events{app};
};

class DISABLED_ScreenAwarenessOnDisplay : public CycleWorld {
protected:
    void SetUp() override { start(DISPLAY_SUITE, true); }
    // A window of our own in front, named `cls`; waits until the probe sees it.
    std::unique_ptr<test::FrontWindow> front_window(const std::string& cls) {
        auto window = std::make_unique<test::FrontWindow>(xvfb->display());
        EXPECT_EQ(window->failure(), "");
        EXPECT_EQ(window->set_class(cls), "");
        EXPECT_TRUE(wait_until([&] { return platform::frontmost_app_window().name == cls; })) << platform::frontmost_app_window().name;
        return window;
    }
};

TEST_F(DISABLED_ScreenAwarenessOnDisplay, APrivacySensitiveWindowIsNeverCaptured) {
    auto vault_window = front_window("KeePassXC");
    ASSERT_TRUE(analysis_cycle(app));
    EXPECT_EQ(*state->last_hash.lock(), 0u);  // no screenshot was taken
    EXPECT_EQ(model.request_count(), 0u);
    EXPECT_TRUE(state->contexts.lock()->empty());
}

TEST_F(DISABLED_ScreenAwarenessOnDisplay, AnUnchangedScreenIsAnalysedOnce) {
    auto window = front_window("Spreadsheet");
    answer(R"({"activity": "looking at a logo", "stuck": false, "suggestion": null})");
    ASSERT_TRUE(analysis_cycle(app));
    ASSERT_TRUE(analysis_cycle(app));
    ASSERT_EQ(model.request_count(), 1u);
    json request = model.requests()[0].json();
    EXPECT_EQ(request["system"], SYSTEM_TEXT);
    EXPECT_EQ(model.requests()[0].header("x-api-key"), "sk-ant-screen-0123456789");
    const json& blocks = request["messages"][0]["content"];
    ASSERT_EQ(blocks.size(), 2u) << blocks.dump().substr(0, 300);
    EXPECT_EQ(blocks[0]["type"], "image");
    EXPECT_EQ(blocks[0]["source"]["media_type"], "image/png");
    auto png = encoding::base64_decode(blocks[0]["source"]["data"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(blocks[1]["text"], "Active app: Spreadsheet | Window: qir-event-window\nAnalyze the screenshot.");
    auto kept = *state->contexts.lock();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(to_json(kept[0])["activity"], "looking at a logo");
    EXPECT_EQ(to_json(kept[0])["app_name"], "Spreadsheet");
    EXPECT_EQ(to_json(kept[0])["window_title"], "qir-event-window");
    EXPECT_TRUE(to_json(kept[0])["suggestion"].is_null());
}

TEST_F(DISABLED_ScreenAwarenessOnDisplay, StuckWithASuggestionReachesTheInterfaceAndTheBus) {
    test::NotificationWatch bus;
    const std::string title = "string \"QIR noticed something\"";
    answer("Looking at it now.\n{\"activity\": \"editing\", \"stuck\": true, \"suggestion\": \"Click Retry in the sync error banner\"} Done.");
    answer(R"({"activity": "editing", "stuck": true, "suggestion": "Try to restart the app"})");
    answer(R"({"activity": "editing", "stuck": "true", "suggestion": "Press Save in the toolbar"})");
    answer(R"({"activity": "editing", "stuck": true, "suggestion": ""})");
    answer("No JSON here at all.");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fresh_cycle()) << i;
    ASSERT_TRUE(bus.wait_for("string \"Click Retry in the sync error banner\"")) << bus.text();
    // The empty suggestion is the second notification; the generic and the text "true" gave none.
    ASSERT_TRUE(wait_until([&] { return count_of(bus.text(), title) == 2; })) << bus.text();
    EXPECT_EQ(bus.text().find("Press Save"), std::string::npos);
    auto seen = events.named("qir-suggestion");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, R"({"app_name":"","suggestion":"Click Retry in the sync error banner","window_title":""})");
    EXPECT_EQ(suggestion_text(1), "");
    auto kept = *state->contexts.lock();
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[1].suggestion, std::nullopt);
    EXPECT_TRUE(kept[1].stuck);
    EXPECT_FALSE(kept[2].stuck);
    EXPECT_EQ(kept[4].activity, "unknown");
    EXPECT_FALSE(kept[4].stuck);
}

TEST_F(DISABLED_ScreenAwarenessOnDisplay, TenAreKeptAndGeminiGetsItsOwnDefaultModel) {
    for (int i = 1; i <= 11; ++i) answer(fmt::format(R"({{"activity": "a{}", "stuck": false}})", i));
    for (int i = 1; i <= 11; ++i) ASSERT_TRUE(fresh_cycle()) << i;
    auto status = call(screen_awareness_status, app);
    EXPECT_EQ((*status)["context_count"], 10);
    auto kept = call(screen_awareness_get_context, app);
    ASSERT_EQ(kept->size(), 10u);
    EXPECT_EQ((*kept)[0]["activity"], "a2");
    EXPECT_EQ((*kept)[9]["activity"], "a11");

    // Gemini with no model setting: its own default, at its own address, with its own key.
    test::FakeLlmServer gemini;
    vault = test::install_memory_vault(json{{"cloud.gemini.api_key", "gemini-key-0123456789"}}.dump());
    ASSERT_TRUE(settings::write_string(app, "cloud_provider", "gemini"));
    ASSERT_TRUE(settings::write_string(app, "cloud_gemini_base_url", gemini.url("/v1beta/openai/chat/completions")));
    gemini.push({.chunks = test::openai_text_stream({R"({"activity": "gemini", "stuck": false})"}, 10, 5, "gemini-flash-latest")});
    ASSERT_TRUE(fresh_cycle());
    ASSERT_EQ(gemini.request_count(), 1u);
    EXPECT_EQ(gemini.requests()[0].path, "/v1beta/openai/chat/completions");
    EXPECT_EQ(gemini.requests()[0].json()["model"], "gemini-flash-latest");
    EXPECT_EQ(gemini.requests()[0].header("authorization"), "Bearer gemini-key-0123456789");
    EXPECT_EQ(state->contexts.lock()->back().activity, "gemini");
    // Without a key for the chosen provider the cycle says so; no plain setting is read.
    ASSERT_TRUE(settings::write_string(app, "cloud_gemini_api_key", "plain-setting-key"));
    vault = test::install_memory_vault();
    auto refused = fresh_cycle();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NO_KEY);
    EXPECT_EQ(gemini.request_count(), 1u);
}

class DISABLED_ScreenAwarenessOllamaInside : public CycleWorld {
protected:
    void SetUp() override {
        if (!test::inside(OLLAMA_SUITE)) GTEST_SKIP() << "runs inside ScreenAwarenessDisplay's network namespace";
        ASSERT_TRUE(test::loopback_up()) << std::strerror(errno);
        start(OLLAMA_SUITE, false);
    }
};

TEST_F(DISABLED_ScreenAwarenessOllamaInside, HybridGoesLocalWhileOllamaAnswersAndLocalNeverGoesHosted) {
    ASSERT_TRUE(settings::write_string(app, "ambient_processing", "local"));
    auto down = fresh_cycle();
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "Local LLM (Ollama) not running");

    ASSERT_TRUE(settings::write_string(app, "ambient_processing", "hybrid"));
    answer(R"({"activity": "hosted", "stuck": false})");
    ASSERT_TRUE(fresh_cycle());
    EXPECT_EQ(model.request_count(), 1u);
    EXPECT_EQ(state->contexts.lock()->back().activity, "hosted");

    test::FakeLlmServer ollama(11434);
    ollama.serve_ollama({{.name = "qwen2.5vl:7b"}});
    ollama.push_for("/api/chat", {.content_type = "application/json",
                                  .chunks = {json{{"model", "qwen2.5vl:7b"},
                                                  {"message", {{"role", "assistant"}, {"content", R"({"activity": "local", "stuck": false})"}}},
                                                  {"done", true}}
                                                 .dump()}});
    ASSERT_TRUE(fresh_cycle());
    EXPECT_EQ(model.request_count(), 1u);  // nothing more went out
    EXPECT_EQ(state->contexts.lock()->back().activity, "local");
    json sent;
    for (const auto& r : ollama.requests())
        if (r.path == "/api/chat") sent = r.json();
    ASSERT_TRUE(sent.is_object());
    EXPECT_EQ(sent["model"], "qwen2.5vl:7b");
    EXPECT_EQ(sent["messages"][0]["content"], SYSTEM_TEXT);
    auto png = encoding::base64_decode(sent["messages"][1]["images"][0].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG"));
}

}  // namespace
}  // namespace qir::screen_awareness
