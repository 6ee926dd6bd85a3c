// The operator on a real X display: Xvfb with Openbox, the real program's command bridge,
// and a GTK window that reports the events it receives; the kill switch and Stop ending an
// action under way.
#include "desktop/operator.hpp"
#include "desktop/operator_apps.hpp"
#include "desktop/platform.hpp"
#include "shell/window_module.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "support/proc_files.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/line_peer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qir::test {
namespace {

using nlohmann::json;

constexpr auto DESKTOP_WAIT_LIMIT = std::chrono::seconds(30);

// Polls `done` until it holds or the limit passes.
template <class F>
bool desktop_wait_until(F done, std::chrono::seconds limit = DESKTOP_WAIT_LIMIT) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

struct WindowBox {
    int x = 0, y = 0, width = 0, height = 0;
};

// Xvfb, Openbox on it, the real program headless with that DISPLAY, and the event window.
class OperatorDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        auto server = Xvfb::start("1024x768x24");
        ASSERT_TRUE(server) << server.error();
        xvfb = std::move(*server);
        display_env.emplace("DISPLAY", xvfb->display());
        start_window_manager();
    }

    void start_window_manager() {
        window_manager = std::make_unique<LinePeer>(std::vector<std::string>{"openbox", "--sm-disable"});
        ASSERT_TRUE(desktop_wait_until([&] { return window_manager_ready(xvfb->display()); })) << "Openbox did not come up";
    }

    // The desktop on a server whose display number no other test's server takes, so that it can
    // be killed and started again on that number.
    void move_to_a_private_display() {
        window_manager.reset();
        display_env.reset();
        auto server = Xvfb::start_private("1024x768x24");
        ASSERT_TRUE(server) << server.error();
        xvfb = std::move(*server);
        display_env.emplace("DISPLAY", xvfb->display());
        start_window_manager();
    }

    void start_app(std::vector<std::string> env = {}) {
        env.push_back("DISPLAY=" + xvfb->display());
        app = std::make_unique<AppProcess>(home.path(), std::vector<std::string>{}, std::string{}, Launch{.env = env});
        ASSERT_TRUE(app->wait_ready()) << app->output();
    }

    void open_event_window() {
        events = std::make_unique<LinePeer>(std::vector<std::string>{"/usr/bin/python3", (source_dir() / "tests/peers/x11/event_window.py").string()});
        auto ready = events->read_line(DESKTOP_WAIT_LIMIT);
        ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(no line)");
        std::istringstream in(ready->substr(6));
        in >> box.x >> box.y >> box.width >> box.height;
    }

    ProgramRun x11(const std::vector<std::string>& args) { return run_program(args, {{"DISPLAY", xvfb->display()}}); }

    // The program with a hosted model whose one answer calls `tool` with `input`, and the chat
    // turn "turn-<tool>" of conversation "conv-<tool>" that asks for it, answered on the future.
    std::future<HttpAnswer> start_tool_turn(const std::string& tool, const std::string& input) {
        keyring.emplace(home.path());
        model.emplace();
        EXPECT_EQ(keyring->failure(), "");
        EXPECT_EQ(keyring->store_vault(json{{"cloud.anthropic.api_key", "sk-ant-operator-key-0123456789"}}.dump()), "");
        const auto data_dir = home.path() / "data" / "com.torvan.qirdesktop";
        std::filesystem::create_directories(data_dir);
        write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", model->url("/v1/messages")}}.dump());
        model->push({.chunks = anthropic_tool_stream("On it.", {ScriptedToolCall{"toolu_" + tool, tool, {input}}})});
        start_app({"DBUS_SESSION_BUS_ADDRESS=" + keyring->bus_address()});
        stream.emplace(app->port(), app->key());
        json args{{"message", "Go ahead"},       {"conversationId", "conv-" + tool}, {"history", json::array()},
                  {"siteDomain", ""},            {"siteProducts", json::array()},   {"turnId", "turn-" + tool},
                  {"attachments", json::array()}, {"providerId", "anthropic"}};
        return std::async(std::launch::async, [this, args] { return call("chat_cloud", args); });
    }

    // Approves the tool call the turn waits on.
    void approve_the_tool() {
        auto requested = stream->wait_for("approval-requested", 1);
        ASSERT_EQ(requested.size(), 1u) << app->output();
        ASSERT_EQ(call("approve_action", {{"actionId", requested.back()["id"]}}).status, 200);
    }

    // Stops the turn of `tool`, which reports that tool as stopped and as nothing that may
    // still finish: it hears the stop.
    void stop_tool_turn(const std::string& tool) {
        auto stopped = call("stop_chat_turn", {{"conversationId", "conv-" + tool}, {"turnId", "turn-" + tool}});
        ASSERT_EQ(stopped.status, 200) << stopped.body;
        EXPECT_EQ(stopped.json()["endedRun"], true);
        EXPECT_EQ(stopped.json()["stoppedTools"], json::array({tool}));
        EXPECT_EQ(stopped.json()["mayStillFinish"], json::array()) << tool << " hears the turn's stop";
    }

    // After the stopped turn's answer: the model was asked once, and no end of the stream came.
    void expect_the_turn_ended_stopped(const std::string& tool) {
        EXPECT_EQ(model->request_count(), 1u);
        for (const auto& event : stream->of("conv-" + tool)) EXPECT_NE(event.first, "chat-stream-done");
    }

    HttpAnswer call(const std::string& command, const json& args = json::object()) { return app->invoke(command, args.dump()); }

    // The next line of the event window.
    std::string next_event() { return events->read_line(DESKTOP_WAIT_LIMIT).value_or("(no event)"); }

    void wait_double_click_time() {
        ASSERT_TRUE(events->send_line("wait-double-click"));
        ASSERT_EQ(next_event(), "elapsed");
    }

    std::pair<int, int> pointer_from_xdotool() {
        auto run = x11({"xdotool", "getmouselocation", "--shell"});
        int x = -1, y = -1;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("X=")) x = std::stoi(line.substr(2));
            if (line.starts_with("Y=")) y = std::stoi(line.substr(2));
        }
        return {x, y};
    }

    std::unique_ptr<Xvfb> xvfb;
    std::optional<EnvOverride> display_env;
    std::unique_ptr<LinePeer> window_manager;
    TempDir home;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<LinePeer> events;
    WindowBox box;
    std::optional<KeyringSession> keyring;
    std::optional<FakeLlmServer> model;
    std::optional<EventStream> stream;
};

const std::string HALTED_ANSWER = "\"operator is halted (kill-switch engaged) — resume to re-enable\"";

TEST_F(OperatorDisplay, PointerButtonsAndTheClickPairing) {
    start_app();
    open_event_window();
    for (auto [x, y] : {std::pair{box.x + 40, box.y + 30}, std::pair{box.x + 123, box.y + 77}}) {
        ASSERT_EQ(call("operator_move_mouse", {{"x", x}, {"y", y}}).status, 200);
        EXPECT_EQ(pointer_from_xdotool(), std::pair(x, y));
        EXPECT_EQ(call("operator_cursor_location").json(), json::array({x, y}));
    }
    const std::string at = std::to_string(box.x + 123) + " " + std::to_string(box.y + 77);

    ASSERT_EQ(call("operator_double_click").status, 200);
    EXPECT_EQ(next_event(), "press 1 1 " + at);
    EXPECT_EQ(next_event(), "release 1 " + at);
    EXPECT_EQ(next_event(), "press 1 1 " + at);
    EXPECT_EQ(next_event(), "press 1 2 " + at) << "one double-click";
    EXPECT_EQ(next_event(), "release 1 " + at);

    wait_double_click_time();
    ASSERT_EQ(call("operator_click").status, 200);
    EXPECT_EQ(next_event(), "press 1 1 " + at);
    EXPECT_EQ(next_event(), "release 1 " + at);
    wait_double_click_time();
    ASSERT_EQ(call("operator_click", {{"button", nullptr}}).status, 200);
    EXPECT_EQ(next_event(), "press 1 1 " + at) << "a single click again";
    EXPECT_EQ(next_event(), "release 1 " + at);

    struct Case {
        const char* button;
        const char* pressed;
    };
    wait_double_click_time();
    for (const Case& c : {Case{"RIGHT", "3"}, Case{"Middle", "2"}, Case{" right", "1"}}) {
        ASSERT_EQ(call("operator_click", {{"button", c.button}}).status, 200);
        EXPECT_EQ(next_event(), std::string("press ") + c.pressed + " 1 " + at) << c.button;
        EXPECT_EQ(next_event(), std::string("release ") + c.pressed + " " + at) << c.button;
    }

    // A drag inside the window: the press where it starts, the release where it ends.
    wait_double_click_time();
    int x1 = box.x + 10, y1 = box.y + 10, x2 = box.x + 200, y2 = box.y + 200;
    ASSERT_EQ(call("operator_drag", {{"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}}).status, 200);
    EXPECT_EQ(next_event(), fmt::format("press 1 1 {} {}", x1, y1));
    EXPECT_EQ(next_event(), fmt::format("release 1 {} {}", x2, y2));
    EXPECT_EQ(pointer_from_xdotool(), std::pair(x2, y2));
    EXPECT_EQ(call("operator_drag", {{"x1", 10.5}, {"y1", 1}, {"x2", 2}, {"y2", 3}}).status, 400) << "not an integer";
    EXPECT_EQ(call("operator_move_mouse", {{"x", 4294967296LL}, {"y", 1}}).status, 400) << "beyond 32 bits";
}

TEST_F(OperatorDisplay, TextKeysAndTheWheel) {
    start_app();
    open_event_window();
    ASSERT_EQ(call("operator_move_mouse", {{"x", box.x + 50}, {"y", box.y + 50}}).status, 200);

    ASSERT_EQ(call("operator_type_text", {{"text", "é\tñ ✓"}}).status, 200);
    for (const char* expected : {"key eacute 233", "key Tab 9", "key ntilde 241", "key space 32", "key U+2713 10003"})
        EXPECT_EQ(next_event(), expected);
    ASSERT_EQ(call("operator_type_text", {{"text", "aZ"}}).status, 200);
    EXPECT_EQ(next_event(), "key a 97");
    EXPECT_EQ(next_event(), "key Z 90") << "a shifted character";
    // Far more distinct characters outside the keymap than the server has spare keycodes (19 on
    // Xvfb), each of them typed.
    struct Script {
        const char* name;
        std::u32string text;
    };
    const Script scripts[] = {
        {"Cyrillic", U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя"},
        {"CJK", U"我能吞下玻璃而不伤身体天地玄黄宇宙洪荒日月盈昃辰宿列张"},
        {"emoji", U"😀👍🏽🚀🇩🇪❤️‍🔥"},
    };
    for (const Script& script : scripts) {
        std::string utf8;
        for (char32_t cp : script.text) unicode::append_utf8(utf8, cp);
        ASSERT_EQ(call("operator_type_text", {{"text", utf8}}).status, 200) << script.name;
        for (char32_t cp : script.text)
            EXPECT_EQ(next_event(), fmt::format("key U+{:04X} {}", static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(cp))) << script.name;
    }

    struct Key {
        const char* given;
        const char* typed;
    };
    const Key keys[] = {
        {"up", "key Up 0"},         {"DOWN", "key Down 0"},       {"left", "key Left 0"},   {"Right", "key Right 0"},
        {"tab", "key Tab 9"},       {"esc", "key Escape 27"},     {"Escape", "key Escape 27"}, {"Enter", "key Return 13"},
        {"RETURN", "key Return 13"}, {"space", "key space 32"},   {"backspace", "key BackSpace 8"}, {"a", "key a 97"},
        {"A", "key a 97"},          {"é", "key eacute 233"},
    };
    for (const Key& k : keys) {
        ASSERT_EQ(call("operator_press_key", {{"key", k.given}}).status, 200) << k.given;
        EXPECT_EQ(next_event(), k.typed) << k.given;
    }
    auto f5 = call("operator_press_key", {{"key", "F5"}});
    EXPECT_EQ(f5.status, 400);
    EXPECT_EQ(f5.body, "\"unknown key: F5\"");
    EXPECT_EQ(call("operator_press_key", {{"key", ""}}).body, "\"unknown key: \"");

    ASSERT_EQ(call("operator_scroll", {{"amount", 3}}).status, 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next_event(), "scroll down");
    ASSERT_EQ(call("operator_scroll", {{"amount", -3}}).status, 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next_event(), "scroll up");
    ASSERT_EQ(call("operator_scroll", {{"amount", 0}}).status, 200);
    // Nothing came of the zero scroll or of the refused keys: the next event is this one.
    ASSERT_EQ(call("operator_press_key", {{"key", "b"}}).status, 200);
    EXPECT_EQ(next_event(), "key b 98");
}

TEST_F(OperatorDisplay, TheKillSwitchStopsActionsButNotLooking) {
    start_app();
    ASSERT_EQ(call("operator_move_mouse", {{"x", 300}, {"y", 300}}).status, 200);
    // The grab is made during start-up; the key is pressed again until it has been. No window
    // is open yet, so no press reaches one.
    ASSERT_TRUE(desktop_wait_until([&] {
        return x11({"xdotool", "key", "ctrl+shift+period"}).status == 0 && call("operator_is_halted").body == "true";
    }));
    open_event_window();

    const std::pair<const char*, json> acting[] = {
        {"operator_move_mouse", {{"x", 1}, {"y", 1}}},
        {"operator_click", json::object()},
        {"operator_double_click", json::object()},
        {"operator_drag", {{"x1", 1}, {"y1", 1}, {"x2", 5}, {"y2", 5}}},
        {"operator_scroll", {{"amount", 2}}},
        {"operator_type_text", {{"text", "x"}}},
        {"operator_press_key", {{"key", "x"}}},
        {"operator_clipboard_set", {{"text", "x"}}},
        {"operator_launch_app", {{"name", "xlogo"}}},
        {"operator_close_app", {{"name", "xlogo"}}},
        {"operator_open_url", {{"url", "https://example.com/"}}},
    };
    for (const auto& [command, args] : acting) {
        auto answer = call(command, args);
        EXPECT_EQ(answer.status, 400) << command;
        EXPECT_EQ(answer.body, HALTED_ANSWER) << command;
    }
    EXPECT_EQ(call("operator_clipboard_get").status, 200);
    EXPECT_EQ(call("operator_cursor_location").json(), json::array({300, 300}));
    auto shot = call("operator_screenshot");
    EXPECT_EQ(shot.status, 200);
    EXPECT_TRUE(shot.json().get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));

    ASSERT_EQ(call("operator_resume").status, 200);
    EXPECT_EQ(call("operator_is_halted").body, "false");
    ASSERT_EQ(call("operator_press_key", {{"key", "q"}}).status, 200);
    EXPECT_EQ(next_event(), "key q 113") << "none of the refused actions reached the window";
    EXPECT_EQ(call("operator_is_active").body, "true");
}

// Holds the X server for one connection of its own while it lives (XGrabServer): every other
// client, a new connection of the program's among them, waits until it goes.
class ServerGrab {
public:
    explicit ServerGrab(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (!m_display) return;
        XGrabServer(m_display);
        XSync(m_display, False);
    }
    ~ServerGrab() {
        if (m_display) XCloseDisplay(m_display);  // which lets the server go
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;
    bool held() const { return m_display != nullptr; }

private:
    Display* m_display;
};

// The mend for a scroll of two billion lines that went on after the kill switch: an amount
// beyond a thousand lines is refused before anything, and an action of several steps reads the
// switch before each. The display is held while the action opens its connection, so the switch
// is engaged after the action passed its first check and before its first step.
TEST_F(OperatorDisplay, TheKillSwitchEndsAnActionUnderWay) {
    start_app();
    open_event_window();
    // Put there from outside: the operator has not acted yet, so it is not active.
    ASSERT_EQ(x11({"xdotool", "mousemove", std::to_string(box.x + 60), std::to_string(box.y + 60)}).status, 0);

    for (std::int64_t amount : {std::int64_t{2'000'000'000}, std::int64_t{-1001}, std::int64_t{INT32_MIN}}) {
        auto refused = call("operator_scroll", {{"amount", amount}});
        EXPECT_EQ(refused.status, 400) << amount;
        EXPECT_EQ(refused.body, fmt::format("\"Refusing to scroll {} lines: a scroll moves at most 1000 lines up or down\"", amount));
    }
    EXPECT_EQ(call("operator_is_active").body, "false") << "a refused amount is no action";

    const std::pair<const char*, json> actions[] = {
        {"operator_scroll", {{"amount", 1000}}},
        {"operator_type_text", {{"text", "typed after the halt"}}},
        {"operator_drag", {{"x1", box.x + 10}, {"y1", box.y + 10}, {"x2", box.x + 200}, {"y2", box.y + 200}}},
        {"operator_double_click", json::object()},
    };
    for (const auto& action : actions) {
        SCOPED_TRACE(action.first);
        ASSERT_TRUE(desktop_wait_until([&] { return call("operator_is_active").body == "false"; }));
        std::future<HttpAnswer> running;
        {
            ServerGrab grab(xvfb->display());
            ASSERT_TRUE(grab.held());
            running = std::async(std::launch::async, [&] { return call(action.first, action.second); });
            // Counted and noted: the action now waits for the display to take its connection.
            ASSERT_TRUE(desktop_wait_until([&] { return call("operator_is_active").body == "true"; }));
            ASSERT_EQ(call("operator_halt").status, 200);
        }
        auto answer = running.get();
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, HALTED_ANSWER);
        ASSERT_EQ(call("operator_resume").status, 200);
        ASSERT_EQ(call("operator_press_key", {{"key", "q"}}).status, 200);
        EXPECT_EQ(next_event(), "key q 113") << "nothing of the halted action reached the window";
    }

    // Halted partway, with nothing holding the display: a text that takes seconds to type (its
    // characters are outside the keymap, so the spare keycodes are lent anew some fifteen times).
    std::string text;
    for (char32_t cp = U'\u4e00'; cp < U'\u4e00' + 300; ++cp) unicode::append_utf8(text, cp);
    auto typing = std::async(std::launch::async, [&] { return call("operator_type_text", {{"text", text}}); });
    ASSERT_EQ(next_event(), "key U+4E00 19968");
    ASSERT_EQ(call("operator_halt").status, 200);
    auto typed = typing.get();
    EXPECT_EQ(typed.status, 400);
    EXPECT_EQ(typed.body, HALTED_ANSWER);
    ASSERT_EQ(call("operator_resume").status, 200);
    ASSERT_EQ(call("operator_press_key", {{"key", "q"}}).status, 200);
    int keys = 1;
    for (std::string event = next_event(); event != "key q 113" && keys <= 300; event = next_event()) ++keys;
    EXPECT_LT(keys, 300) << "the typing ended before the text did";

    // The largest amount is scrolled whole.
    ASSERT_EQ(call("operator_scroll", {{"amount", -1000}}).status, 200);
    ASSERT_EQ(call("operator_press_key", {{"key", "w"}}).status, 200);
    int lines = 0;
    for (std::string event = next_event(); event == "scroll up"; event = next_event()) ++lines;  // up to the key
    EXPECT_EQ(lines, 1000);
}

// The same for Stop: a scroll that the model asked for ends when its turn is stopped, and the
// stopped turn sends no end of its stream.
TEST_F(OperatorDisplay, StoppingTheTurnEndsItsScroll) {
    auto answered = start_tool_turn("qir_scroll", "{\"amount\": 1000}");
    open_event_window();
    ASSERT_EQ(x11({"xdotool", "mousemove", std::to_string(box.x + 60), std::to_string(box.y + 60)}).status, 0);
    {
        ServerGrab grab(xvfb->display());
        ASSERT_TRUE(grab.held());
        approve_the_tool();
        ASSERT_TRUE(desktop_wait_until([&] { return call("operator_is_active").body == "true"; }));
        stop_tool_turn("qir_scroll");
    }
    ASSERT_EQ(answered.wait_for(DESKTOP_WAIT_LIMIT), std::future_status::ready);
    EXPECT_NE(answered.get().status, 200);
    ASSERT_EQ(call("operator_press_key", {{"key", "q"}}).status, 200);
    EXPECT_EQ(next_event(), "key q 113") << "no line of the stopped scroll reached the window";
    expect_the_turn_ended_stopped("qir_scroll");
}

// A client window that takes pings (_NET_WM_PING among its protocols) and never answers one,
// as a hung application does. It notes, in order, "focus" when it gets the keyboard, "ping" for
// each ping and "key NAME" for each key press (NAME from the keymap as it first read it; "?"
// for a key that had no keysym then).
class UnansweringWindow {
public:
    explicit UnansweringWindow(const std::string& display) : m_display(XOpenDisplay(display.c_str())) {
        if (!m_display) return;
        Window root = DefaultRootWindow(m_display);
        m_window = XCreateSimpleWindow(m_display, root, 100, 100, 300, 200, 0, 0, WhitePixel(m_display, DefaultScreen(m_display)));
        Atom protocols[] = {XInternAtom(m_display, "WM_DELETE_WINDOW", False), XInternAtom(m_display, "_NET_WM_PING", False)};
        XSetWMProtocols(m_display, m_window, protocols, 2);
        XStoreName(m_display, m_window, "qir-unanswering-window");
        XSelectInput(m_display, m_window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        m_thread = std::thread([this] { run(); });
    }
    ~UnansweringWindow() {
        if (!m_display) return;
        std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
        XCloseDisplay(m_display);
        ::close(m_wake);
    }
    UnansweringWindow(const UnansweringWindow&) = delete;
    UnansweringWindow& operator=(const UnansweringWindow&) = delete;

    bool opened() const { return m_display != nullptr; }

    // Waits until `wanted` is among the notes; its index, or none.
    std::optional<std::size_t> wait_for(const std::string& wanted) {
        std::unique_lock lock(m_mutex);
        std::optional<std::size_t> at;
        m_changed.wait_for(lock, DESKTOP_WAIT_LIMIT, [&] {
            auto found = std::find(m_notes.begin(), m_notes.end(), wanted);
            if (found != m_notes.end()) at = static_cast<std::size_t>(found - m_notes.begin());
            return at.has_value();
        });
        return at;
    }

    std::vector<std::string> notes() {
        std::lock_guard lock(m_mutex);
        return m_notes;
    }

private:
    void run() {
        Atom wm_protocols = XInternAtom(m_display, "WM_PROTOCOLS", False), ping = XInternAtom(m_display, "_NET_WM_PING", False);
        pollfd ready[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake, POLLIN, 0}};
        for (;;) {
            while (XPending(m_display) > 0) {
                XEvent event{};
                XNextEvent(m_display, &event);
                if (event.type == MapNotify) {
                    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
                } else if (event.type == FocusIn) {
                    note("focus");
                } else if (event.type == KeyPress) {
                    const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
                    note(std::string("key ") + (name ? name : "?"));
                } else if (event.type == ClientMessage && event.xclient.message_type == wm_protocols &&
                           static_cast<Atom>(event.xclient.data.l[0]) == ping) {
                    note("ping");
                }
            }
            if (::poll(ready, 2, -1) < 0 || ready[1].revents) return;
        }
    }

    void note(std::string what) {
        {
            std::lock_guard lock(m_mutex);
            m_notes.push_back(std::move(what));
        }
        m_changed.notify_all();
    }

    Display* m_display;
    Window m_window = 0;
    int m_wake = ::eventfd(0, EFD_CLOEXEC);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_notes;
    std::thread m_thread;
};

// A text outside the keymap: the spare keycodes are lent anew some fifteen times.
std::string text_beyond_the_keymap() {
    std::string text;
    for (char32_t cp = U'\u4e00'; cp < U'\u4e00' + 300; ++cp) unicode::append_utf8(text, cp);
    return text;
}

// What reached the window from its first ping up to the key "q" pressed after the typing ended:
// the ping alone when the typing ended in the wait for its answer.
std::vector<std::string> notes_from_the_first_ping(UnansweringWindow& window) {
    auto ping = window.wait_for("ping");
    auto q = window.wait_for("key q");
    if (!ping || !q) return {"(no ping or no q)"};
    auto notes = window.notes();
    return {notes.begin() + static_cast<std::ptrdiff_t>(*ping), notes.begin() + static_cast<std::ptrdiff_t>(*q)};
}

// The mend for typing that went on for seconds after the kill switch and after Stop: a client
// that takes pings and does not answer them was waited for 2 s each time the spare keycodes
// were lent anew, with no look at either, and the next key was typed after it.
TEST_F(OperatorDisplay, TheKillSwitchEndsTheWaitForAClientThatDoesNotAnswerPings) {
    start_app();
    UnansweringWindow window(xvfb->display());
    ASSERT_TRUE(window.opened());
    ASSERT_TRUE(window.wait_for("focus"));
    auto typing = std::async(std::launch::async, [&] { return call("operator_type_text", {{"text", text_beyond_the_keymap()}}); });
    ASSERT_TRUE(window.wait_for("ping")) << "the typing waits for the window to read its keys";
    const auto halted_at = std::chrono::steady_clock::now();
    ASSERT_EQ(call("operator_halt").status, 200);
    auto typed = typing.get();
    const auto took = std::chrono::steady_clock::now() - halted_at;
    EXPECT_EQ(typed.status, 400);
    EXPECT_EQ(typed.body, HALTED_ANSWER);
    EXPECT_LT(took, std::chrono::seconds(1)) << "an unanswered ping is waited for 2 s";
    ASSERT_EQ(call("operator_resume").status, 200);
    ASSERT_EQ(call("operator_press_key", {{"key", "q"}}).status, 200);
    EXPECT_EQ(notes_from_the_first_ping(window), std::vector<std::string>{"ping"}) << "no key and no second wait after the halt";
}

TEST_F(OperatorDisplay, StoppingTheTurnEndsTheWaitForAClientThatDoesNotAnswerPings) {
    auto answered = start_tool_turn("qir_type_text", json{{"text", text_beyond_the_keymap()}}.dump());
    UnansweringWindow window(xvfb->display());
    ASSERT_TRUE(window.opened());
    ASSERT_TRUE(window.wait_for("focus"));
    approve_the_tool();
    ASSERT_TRUE(window.wait_for("ping")) << "the typing waits for the window to read its keys";
    const auto stopped_at = std::chrono::steady_clock::now();
    stop_tool_turn("qir_type_text");
    ASSERT_EQ(answered.wait_for(DESKTOP_WAIT_LIMIT), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_NE(answered.get().status, 200);
    EXPECT_LT(took, std::chrono::seconds(1)) << "an unanswered ping is waited for 2 s";
    ASSERT_EQ(call("operator_press_key", {{"key", "q"}}).status, 200);
    EXPECT_EQ(notes_from_the_first_ping(window), std::vector<std::string>{"ping"}) << "no key and no second wait after the stop";
    expect_the_turn_ended_stopped("qir_type_text");
}

TEST_F(OperatorDisplay, ClipboardRoundTrips) {
    start_app();
    EXPECT_EQ(call("operator_clipboard_get").json(), "") << "an empty clipboard";
    TempDir files;
    write_file(files.path() / "in.txt", "from xsel\n");
    ASSERT_EQ(run_program({"sh", "-c", "xsel -b -i < \"$0\" > /dev/null 2>&1", (files.path() / "in.txt").string()},
                          {{"DISPLAY", xvfb->display()}})
                  .status,
              0);
    // xsel serves the selection from a child of its own, which may take it a moment after.
    ASSERT_TRUE(desktop_wait_until([&] { return x11({"xsel", "-b", "-o"}).output == "from xsel\n"; }));
    EXPECT_EQ(call("operator_clipboard_get").json(), "from xsel\n");

    ASSERT_EQ(call("operator_clipboard_set", {{"text", "to xsel ✓\n"}}).status, 200);
    EXPECT_EQ(x11({"xsel", "-b", "-o"}).output, "to xsel ✓\n");
    EXPECT_EQ(call("operator_clipboard_get").json(), "to xsel ✓\n");
    ASSERT_EQ(call("operator_clipboard_set", {{"text", ""}}).status, 200);
    EXPECT_EQ(call("operator_clipboard_get").json(), "");

    // A 20 MiB clipboard reaches the caller as its first mebibyte and a note that says so.
    const std::string huge(20 << 20, 'h');
    write_file(files.path() / "huge.txt", huge);
    // Served by xclip, which hands a large selection over far faster than xsel does.
    ASSERT_EQ(run_program({"sh", "-c", "xclip -selection clipboard -i < \"$0\" > /dev/null 2>&1", (files.path() / "huge.txt").string()},
                          {{"DISPLAY", xvfb->display()}})
                  .status,
              0);
    ASSERT_TRUE(desktop_wait_until([&] { return x11({"sh", "-c", "xclip -selection clipboard -o | wc -c"}).output == std::to_string(huge.size()) + "\n"; }));
    const std::string note = "\n\n[The clipboard holds 20971520 bytes; only the first 1048576 are shown here.]";
    const std::string got = call("operator_clipboard_get").json().get<std::string>();
    ASSERT_EQ(got.size(), (1u << 20) + note.size()) << got.substr(0, 200);
    EXPECT_EQ(got.substr(1 << 20), note);
    EXPECT_EQ(got.find_first_not_of('h'), std::size_t{1} << 20);
}

std::string proc_status_field(pid_t pid, const std::string& field) {
    std::istringstream status(test::proc_file(pid, "status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return line.substr(field.size() + 2);
    return "";
}

// The targets of a process's open descriptors.
std::vector<std::string> open_descriptors(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        targets.push_back(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path(), ec).string());
    std::sort(targets.begin(), targets.end());
    return targets;
}

// The mend for unsaved work: closing asks the application, which may keep its window open.
TEST_F(OperatorDisplay, ClosingAsksTheApplicationAndDiscardsNothing) {
    start_app();
    open_event_window();
    ASSERT_EQ(call("operator_close_app", {{"name", "EVENT_WINDOW.PY"}}).status, 200);
    EXPECT_EQ(next_event(), "close requested");
    EXPECT_NE(x11({"wmctrl", "-l"}).output.find("qir-event-window"), std::string::npos) << "the application kept its window";
}

// The mend for a drag that fails after its press: whatever a simulator still holds is let go
// when it is released, as keys are.
TEST_F(OperatorDisplay, ASimulatorLetsGoOfTheButtonsItStillHolds) {
    open_event_window();
    auto module = shell::desktop_module();
    ASSERT_TRUE(module) << module.error();
    {
        auto input = (*module)->open_input(xvfb->display());
        ASSERT_TRUE(input) << input.error();
        ASSERT_TRUE((*input)->move_to(box.x + 30, box.y + 40));
        ASSERT_TRUE((*input)->press_button(3));
    }
    const std::string at = std::to_string(box.x + 30) + " " + std::to_string(box.y + 40);
    EXPECT_EQ(next_event(), "press 3 1 " + at);
    EXPECT_EQ(next_event(), "release 3 " + at);
}

// The mend for a lost X server ending the whole program: the call that was typing fails, the
// program answers other commands, and desktop calls fail to connect until the display is back.
TEST_F(OperatorDisplay, AKilledXServerFailsTheCallAndTheProgramGoesOn) {
    move_to_a_private_display();
    start_app();
    open_event_window();
    // 300 distinct characters outside the keymap: the spare keycodes are lent some fifteen times,
    // each time after the window had time to read the keys, so the typing lasts seconds.
    std::string text;
    for (char32_t cp = U'\u4e00'; cp < U'\u4e00' + 300; ++cp) unicode::append_utf8(text, cp);
    auto typing = std::async(std::launch::async, [&] { return call("operator_type_text", {{"text", text}}); });
    ASSERT_EQ(next_event(), "key U+4E00 19968");
    const std::string display = xvfb->display();
    xvfb->kill_now();

    auto typed = typing.get();
    ASSERT_NE(typed.status, 0) << "the program ended (wait status " << app->wait_exit(std::chrono::seconds(5)) << ")\n" << app->output();
    EXPECT_EQ(typed.status, 400);
    EXPECT_EQ(typed.body, "\"the connection to the X display was lost\"");
    EXPECT_EQ(call("operator_is_halted").body, "false") << "the program answers";
    EXPECT_EQ(call("operator_cursor_location").body,
              "\"operator init failed: no connection could be established: (failed creating event source)\"");
    events.reset();
    window_manager.reset();

    auto server = Xvfb::start("1024x768x24", {display});
    ASSERT_TRUE(server) << server.error();
    xvfb = std::move(*server);
    ASSERT_EQ(call("operator_move_mouse", {{"x", 321}, {"y", 123}}).status, 200) << "the display is back";
    EXPECT_EQ(call("operator_cursor_location").json(), json::array({321, 123}));
}

// GTK names its windows in _NET_WM_NAME; Xt's xmessage, as older toolkits do, in WM_NAME only.
TEST_F(OperatorDisplay, TheFrontmostWindowIsTitledAsTheWindowListTitlesIt) {
    open_event_window();
    ASSERT_TRUE(desktop_wait_until([] { return platform::frontmost_app_window().title == "qir-event-window"; }))
        << platform::frontmost_app_window().title;

    LinePeer message({"xmessage", "-name", "qir-message", "-title", "auditmsg", "Hello from a test"});
    ASSERT_TRUE(desktop_wait_until([] { return platform::frontmost_app_window().name == "Xmessage"; }));
    auto active = x11({"xdotool", "getactivewindow"}).output;
    auto names = x11({"xprop", "-id", text::trimmed_lines(active).at(0), "-notype", "_NET_WM_NAME", "WM_NAME"}).output;
    ASSERT_EQ(names, "_NET_WM_NAME:  not found.\nWM_NAME = \"auditmsg\"\n") << "the window has only the older name";
    EXPECT_EQ(platform::frontmost_app_window(), (platform::AppWindow{"Xmessage", "auditmsg"}));
}

// The processes named `name` that run on this test's display.
std::vector<pid_t> processes_on_display(const std::string& name, const std::string& display) {
    std::vector<pid_t> found;
    for (pid_t pid : test::proc_pids()) {
        if (test::proc_file(pid, "comm") != name + "\n") continue;
        if (test::proc_file(pid, "environ").find(std::string("DISPLAY=") + display + '\0') != std::string::npos) found.push_back(pid);
    }
    return found;
}

TEST_F(OperatorDisplay, LaunchesAnInstalledEntryAndClosesItsWindow) {
    write_file(home.path() / "data" / "applications" / "qir-test-logo.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Logo\nExec=xlogo\n");
    start_app();
    const std::string display = xvfb->display();

    const std::pair<const char*, const char*> refused[] = {
        {"bash", "\"Refusing to open \\\"bash\\\" with a one-tap launch: shells, script hosts and log-off/shutdown commands only run "
                 "through the approval-gated command tools\""},
        {"Bitwarden", "\"'Bitwarden' is on the operator do-not-touch list — remove it in Settings to allow\""},
        {"xlogo.sh", "\"Refusing to open \\\"xlogo.sh\\\": .sh files run code, they are not apps\""},
        {"/usr/bin/xlogo", "\"Refusing to open \\\"/usr/bin/xlogo\\\": not a plain application name\""},
        {"Nothing Here", "\"Could not open 'Nothing Here'.\""},
        {"xlogo", "\"Could not open 'xlogo'.\""},
    };
    for (const auto& [name, answer] : refused) {
        auto launched = call("operator_launch_app", {{"name", name}});
        EXPECT_EQ(launched.status, 400) << name;
        EXPECT_EQ(launched.body, answer) << name;
    }
    EXPECT_TRUE(processes_on_display("xlogo", display).empty()) << "nothing is run from PATH by name";

    ASSERT_EQ(call("operator_launch_app", {{"name", " test LOGO "}}).status, 200);
    ASSERT_TRUE(desktop_wait_until([&] { return processes_on_display("xlogo", display).size() == 1; }));
    ASSERT_TRUE(desktop_wait_until([&] { return x11({"wmctrl", "-l"}).output.find("xlogo") != std::string::npos; }));
    pid_t logo = processes_on_display("xlogo", display).front();
    auto descriptors = open_descriptors(logo);
    ASSERT_GE(descriptors.size(), 3u);
    EXPECT_EQ(descriptors[0], "0 /dev/null");
    EXPECT_EQ(descriptors[1], "1 /dev/null");
    EXPECT_EQ(descriptors[2], "2 /dev/null");
    EXPECT_LE(descriptors.size(), 4u) << "its own X connection at most: none of ours";

    ASSERT_EQ(call("operator_close_app", {{"name", "XLOGO"}}).status, 200);
    EXPECT_TRUE(desktop_wait_until([&] { return x11({"wmctrl", "-l"}).output.find("xlogo") == std::string::npos; }));
    EXPECT_TRUE(desktop_wait_until([&] { return processes_on_display("xlogo", display).empty(); }));
    // Reaped: no zombie is left with the program as its parent.
    EXPECT_TRUE(desktop_wait_until([&] {
        return !std::filesystem::exists("/proc/" + std::to_string(logo)) || proc_status_field(logo, "PPid") != std::to_string(app->pid());
    }));
    auto again = operator_::close_app("xlogo");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, "'xlogo' is not running — already closed. Nothing more to do.");

    ASSERT_EQ(call("operator_launch_app", {{"name", "qir-test-logo"}}).status, 200) << "by its desktop-entry id";
    ASSERT_TRUE(desktop_wait_until([&] { return processes_on_display("xlogo", display).size() == 1; }));
    ASSERT_TRUE(desktop_wait_until([&] { return x11({"wmctrl", "-l"}).output.find("xlogo") != std::string::npos; }));
    auto closed = operator_::close_app("xlogo");
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, "Closed 'xlogo'.");
    EXPECT_TRUE(desktop_wait_until([&] { return processes_on_display("xlogo", display).empty(); }));
}

TEST_F(OperatorDisplay, OpensAddressesWithXdgOpenFromPath) {
    TempDir bin;
    const auto record = bin.path() / "opened.txt";
    write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
    start_app({"PATH=" + bin.path().string() + ":/usr/local/bin:/usr/bin:/bin"});

    auto read_record = [&] {
        std::ifstream in(record);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(call("operator_open_url", {{"url", " HTTPS://Example.COM/it's "}}).status, 200);
    ASSERT_TRUE(desktop_wait_until([&] { return read_record() == "https://example.com/it%27s\n"; })) << read_record();
    ASSERT_EQ(call("operator_open_url", {{"url", "http://[::1]:8080/x"}}).status, 200) << "the user's own command may open a local page";
    ASSERT_TRUE(desktop_wait_until([&] { return read_record() == "https://example.com/it%27s\nhttp://[::1]:8080/x\n"; })) << read_record();
    auto refused = call("operator_open_url", {{"url", "file:///etc/passwd"}});
    EXPECT_EQ(refused.body, "\"Refusing to open a file: URL: only http and https links can be opened\"");
}

// The colour of one pixel of a PNG file, as ImageMagick reads it ("#RRGGBB").
std::string pixel_colour(const std::filesystem::path& png, int x, int y) {
    auto run = run_program({"convert", png.string(), "-crop", fmt::format("1x1+{}+{}", x, y), "-depth", "8", "txt:-"});
    auto hash = run.output.find('#', run.output.find('\n'));
    return hash == std::string::npos ? run.output + run.errors : run.output.substr(hash, 7);
}

TEST_F(OperatorDisplay, ScreenshotsArePngsOfTheScreenWithThePointerAndNoFile) {
    start_app();
    open_event_window();
    int px = box.x + 100, py = box.y + 100;
    ASSERT_EQ(call("operator_move_mouse", {{"x", px}, {"y", py}}).status, 200);
    auto answer = call("operator_screenshot");
    ASSERT_EQ(answer.status, 200) << answer.body;
    std::string url = answer.json().get<std::string>();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_TRUE(url.starts_with(prefix));
    auto png = encoding::base64_decode(url.substr(prefix.size()));
    ASSERT_TRUE(png) << png.error();

    TempDir files;
    const auto file = files.path() / "shot.png";
    write_file(file, *png);
    auto check = run_program({"pngcheck", file.string()});
    EXPECT_EQ(check.status, 0) << check.output << check.errors;
    EXPECT_NE(check.output.find("(1024x768, "), std::string::npos) << check.output;

    EXPECT_EQ(pixel_colour(file, box.x + box.width - 20, box.y + box.height - 20), "#3366CC") << "the window's colour in place";
    bool pointer_drawn = false;
    for (int dy = 0; dy < 8 && !pointer_drawn; ++dy)
        for (int dx = 0; dx < 8 && !pointer_drawn; ++dx) pointer_drawn = pixel_colour(file, px + dx, py + dy) != "#3366CC";
    EXPECT_TRUE(pointer_drawn) << "the pointer is drawn at its place";

    for (const auto& folder : {home.path(), std::filesystem::path("/tmp")})
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().starts_with("qir_screen_" + std::to_string(app->pid())))
                << entry.path();
}

}  // namespace
}  // namespace qir::test
