// The workflow recorder: what one capture tick records, and the capture loop on a private X
// server with a window manager, driven on the manual clock while xdotool switches between
// real windows and xclip copies.
#include "workflows/recorder.hpp"

#include "desktop/platform.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/env_override.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "work/task_world.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace qir::recorder {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json details_of(const RecordedAction& action) { return json::parse(action.details_json); }

TEST(RecorderTicks, SwitchesAndClipboardChanges) {
    CaptureMemory memory;
    auto first = tick_actions(memory, {"XLogo", "xlogo", "A"}, "t1");
    ASSERT_EQ(first.size(), 2u);  // the app switch first, both with the tick's time
    EXPECT_EQ(first[0].action_type, "app_switch");
    EXPECT_EQ(details_of(first[0]), (json{{"from", ""}, {"to", "XLogo"}}));
    EXPECT_EQ(first[0].details_json, R"({"from":"","to":"XLogo"})");
    EXPECT_EQ(first[1].action_type, "clipboard_change");
    EXPECT_EQ(first[1].timestamp, "t1");
    EXPECT_EQ(first[1].window_title, "xlogo");

    struct Step {
        Observation seen;
        std::vector<std::string> types;
    };
    const Step steps[] = {
        {{"XLogo", "other window", "A"}, {}},  // another window of the same application, same text
        {{"", "", ""}, {}},                     // nothing active, clipboard emptied
        {{"XLogo", "", "A"}, {}},               // the same text again after emptying
        {{"XLogo", "", "B"}, {"clipboard_change"}},
        {{"XLogo", "", "A"}, {"clipboard_change"}},
        {{"Xmessage", "", "A"}, {"app_switch"}},
    };
    for (const Step& step : steps) {
        std::vector<std::string> types;
        for (const auto& action : tick_actions(memory, step.seen, "t")) types.push_back(action.action_type);
        EXPECT_EQ(types, step.types) << step.seen.app_name << " / " << step.seen.clipboard;
    }

    CaptureMemory fresh;
    auto long_text = tick_actions(fresh, {"", "", std::string(300, 'x')}, "t");
    ASSERT_EQ(long_text.size(), 1u);
    EXPECT_EQ(details_of(long_text[0]), (json{{"content_length", 300}, {"content_preview", std::string(200, 'x')}}));
    auto wide = tick_actions(fresh, {"", "", "ééé"}, "t");
    EXPECT_EQ(details_of(wide[0])["content_length"], 6);

    // A clipboard seen by its start: its whole length is recorded, and a longer one with the
    // same start is a change.
    const std::string start(OBSERVED_CLIPBOARD_BYTES, 's');
    auto huge = tick_actions(fresh, {"", "", start, 20u << 20}, "t");
    ASSERT_EQ(huge.size(), 1u);
    EXPECT_EQ(details_of(huge[0])["content_length"], 20 << 20);
    EXPECT_TRUE(tick_actions(fresh, {"", "", start, 20u << 20}, "t").empty());
    EXPECT_EQ(tick_actions(fresh, {"", "", start, (20u << 20) + 1}, "t").size(), 1u);
}

std::atomic<int> g_ticks_after_the_end{0};
recorder::Observation observed_after_the_end() {
    ++g_ticks_after_the_end;
    return {"XLogo", "xlogo", "A"};
}

// A recording whose App ends between two ticks: the tick due next observes nothing and emits
// nothing, since the App it would record into is gone.
class RecorderLoop : public ::testing::Test {
protected:
    void SetUp() override {
        rt::set_clock(clock);
        set_observer(observed_after_the_end);
    }
    void TearDown() override {
        set_observer(nullptr);
        rt::set_clock(nullptr);
    }
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
};

TEST_F(RecorderLoop, ATickDueAfterItsAppEndedObservesNothing) {
    test::TempDir dir;
    auto app = std::make_unique<shell::App>(shell::Paths{dir.path(), dir.path() / "logs"});
    std::weak_ptr<RecorderState> state = app->state().manage(std::make_shared<RecorderState>());
    shell::Payload payload = json{{"name", "ended"}};
    ASSERT_TRUE(recorder_start(*app, shell::Args("recorder_start", payload)));
    app.reset();
    clock->advance(500ms);  // the first tick is due
    // The loop keeps the recorder's state until it ends.
    for (auto until = std::chrono::steady_clock::now() + 30s; !state.expired() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(state.expired()) << "the capture loop never ended";
    EXPECT_EQ(g_ticks_after_the_end, 0);
}

TEST(RecorderProbes, WithoutADisplayTheApplicationIsUnknown) {
    test::EnvOverride no_display("DISPLAY", std::nullopt);
    EXPECT_EQ(platform::frontmost_app_window(), (platform::AppWindow{"Unknown", ""}));
    EXPECT_EQ(platform::clipboard_head(std::nullopt).value_or(platform::ClipboardHead{}).text, "");
}

TEST(RecorderProbes, XpropStrings) {
    EXPECT_EQ(platform::xprop_strings(R"("xlogo", "XLogo")"), (std::vector<std::string>{"xlogo", "XLogo"}));
    EXPECT_EQ(platform::xprop_strings(R"("say \"hi\", there")"), (std::vector<std::string>{"say \"hi\", there"}));
}

// A program on the test display, ended with its process when the test ends.
class RecorderDesktopProgram {
public:
    explicit RecorderDesktopProgram(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
    }
    ~RecorderDesktopProgram() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    RecorderDesktopProgram(const RecorderDesktopProgram&) = delete;
    RecorderDesktopProgram& operator=(const RecorderDesktopProgram&) = delete;
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
};

std::atomic<int> g_recorder_ticks{0};
recorder::Observation counted_desktop() {
    platform::AppWindow window = platform::frontmost_app_window();
    auto clipboard = platform::clipboard_head(recorder::OBSERVED_CLIPBOARD_BYTES).value_or(platform::ClipboardHead{});
    recorder::Observation seen{window.name, window.title, clipboard.text, clipboard.bytes};
    ++g_recorder_ticks;
    return seen;
}

class RecorderDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"xclip", "xlogo", "openbox", "xprop"})
            if (test::run_program({"sh", "-c", std::string("command -v ") + tool}).status != 0) GTEST_SKIP() << tool << " is not installed";
        auto server = test::Xvfb::start("800x600x24");
        ASSERT_TRUE(server) << server.error();
        xvfb = std::move(*server);
        display = std::make_unique<test::EnvOverride>("DISPLAY", xvfb->display());
        wm = std::make_unique<RecorderDesktopProgram>(std::vector<std::string>{"openbox", "--sm-disable"});
        ASSERT_TRUE(wm->started());
        ASSERT_TRUE(eventually([&] { return test::window_manager_ready(xvfb->display()); })) << "Openbox did not come up";
        app.state().manage(std::make_shared<RecorderState>());
        set_observer(counted_desktop);
    }
    void TearDown() override {
        set_observer(nullptr);
        if (clock) {
            rt::settle();
            rt::set_clock(nullptr);
        }
    }
    // The window id of a program's first window, once it is mapped.
    // xdotool's --sync waits without end for a window that never maps or never takes focus, so
    // each wait is bounded: a loaded machine gets a failure with its reason, not a hung test.
    std::string window_of(const std::string& name) {
        auto found = test::run_program({"timeout", "60", "xdotool", "search", "--sync", "--onlyvisible", "--name", name});
        EXPECT_EQ(found.status, 0) << found.errors;
        return found.output.substr(0, found.output.find('\n'));
    }
    // The window manager may still be settling the last map when the activation arrives and
    // drop it; asking again is what a user clicking twice would do.
    void activate(const std::string& window) {
        test::ProgramRun done;
        for (int attempt = 0; attempt < 5; ++attempt) {
            done = test::run_program({"timeout", "10", "xdotool", "windowactivate", "--sync", window});
            if (done.status == 0) return;
        }
        FAIL() << "the window " << window << " never became active: " << done.errors;
    }
    void copy(const std::string& text) {
        auto done = test::run_program({"sh", "-c", "printf %s \"$0\" | xclip -i -selection clipboard >/dev/null 2>&1", text});
        ASSERT_EQ(done.status, 0) << done.errors;
    }
    // One capture tick, waited for to its end: the next tick's probe only starts after it.
    void tick() {
        int seen = g_recorder_ticks;
        clock->advance(500ms);
        ASSERT_TRUE(eventually([&] { return g_recorder_ticks > seen; })) << "the tick never ran";
    }
    // Polls `done` for up to a minute of real time: the display's programs run on their own.
    static bool eventually(const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 60s; !done(); std::this_thread::sleep_for(5ms))
            if (std::chrono::steady_clock::now() > until) return false;
        return true;
    }
    Result<json> call_start(const std::string& name) {
        shell::Payload payload = json{{"name", name}};
        return recorder_start(app, shell::Args("recorder_start", payload));
    }
    Result<nlohmann::ordered_json> call_stop() {
        shell::Payload payload = json::object();
        return recorder_stop(app, shell::Args("recorder_stop", payload));
    }
    std::vector<json> actions() {
        std::vector<json> out;
        for (const auto& e : events->named("recorder-action")) out.push_back(e.payload["action"]);
        return out;
    }

    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<test::EnvOverride> display;
    std::unique_ptr<RecorderDesktopProgram> wm;
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<rt::ManualClock> clock;
    std::unique_ptr<test::EventLog> events = std::make_unique<test::EventLog>(app);
};

TEST_F(RecorderDesktop, SwitchesAndCopiesOnARealDisplay) {
    RecorderDesktopProgram message({"xmessage", "-name", "recmsg", "-title", "Note, with a comma", "hello"});
    RecorderDesktopProgram logo({"xlogo", "-title", "logo-one"});
    std::string message_window = window_of("Note, with a comma");
    std::string logo_window = window_of("logo-one");
    activate(message_window);
    // xmessage sets no _NET_WM_NAME: its title is its WM_NAME, quoted comma and all.
    EXPECT_EQ(platform::frontmost_app_window(), (platform::AppWindow{"Xmessage", "Note, with a comma"}));
    copy("A");
    EXPECT_EQ(platform::clipboard_head(std::nullopt).value_or(platform::ClipboardHead{}).text, "A");

    clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    auto id = call_start("demo");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(call_start("again").error(), "Already recording");
    tick();  // the first tick: a switch from "" and the text already copied
    activate(logo_window);
    tick();
    copy("A");
    tick();  // the same text again: nothing
    copy("B");
    tick();
    copy("A");
    tick();
    copy("");
    tick();  // emptied: nothing
    RecorderDesktopProgram second_logo({"xlogo", "-title", "logo-two"});
    std::string second_window = window_of("logo-two");
    activate(second_window);
    tick();  // another window of the same application: nothing
    copy(std::string(300, 'q'));
    tick();
    tick();  // lets the last tick's actions land before the stop

    auto session = call_stop();
    ASSERT_TRUE(session) << session.error();
    json got = json::parse(session->dump());
    std::vector<std::string> keys;
    for (auto it = session->begin(); it != session->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "started_at", "ended_at", "actions"}));
    EXPECT_EQ(got["id"], *id);
    EXPECT_FALSE(got["ended_at"].is_null());

    std::vector<std::string> sequence;
    for (const json& action : got["actions"]) {
        const json& d = action["details"];
        sequence.push_back(action["action_type"] == "app_switch"
                               ? "switch " + d["from"].get<std::string>() + ">" + d["to"].get<std::string>()
                               : "copy " + std::to_string(d["content_length"].get<int>()) + " " +
                                     d["content_preview"].get<std::string>().substr(0, 3));
    }
    EXPECT_EQ(sequence, (std::vector<std::string>{"switch >Xmessage", "copy 1 A", "switch Xmessage>XLogo", "copy 1 B", "copy 1 A",
                                                  "copy 300 qqq"}));
    EXPECT_EQ(got["actions"].back()["details"]["content_preview"].get<std::string>().size(), 200u);
    EXPECT_EQ(actions().size(), got["actions"].size());
    EXPECT_EQ(events->named("recorder-action").back().payload["total_actions"], 6);
    auto statuses = events->named("recorder-status");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].payload, (json{{"action_count", 6}, {"recording", false}, {"session_id", *id}}));
    EXPECT_EQ(call_stop().error(), "Not recording");
}

}  // namespace
}  // namespace qir::recorder
