// Other applications' interfaces on a real desktop: Xvfb with Openbox, a private session bus
// that activates at-spi2-core, a GTK application that reports what reaches it, and the real
// program's command bridge. The operations that only the model's tools reach run in this
// process, against the same desktop. pyatspi, wmctrl, xwininfo, xprop and xdotool are the
// witnesses.
#include "desktop/macos_operator.hpp"
#include "desktop/macos_operator_windows.hpp"
#include "desktop/operator.hpp"
#include "desktop/operator_gate.hpp"
#include "desktop/operator_input.hpp"
#include "desktop/platform.hpp"

#include "core/unicode.hpp"
#include "rt/runtime.hpp"
#include "support/a11y_bus.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/line_peer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>
#include <thread>

namespace qir::test {
namespace {

using nlohmann::json;
namespace mo = macos_operator;

constexpr auto A11Y_WAIT_LIMIT = std::chrono::seconds(60);
constexpr const char* TEST_APP = "qir-a11y-test";

// The answer or the failure, as the model would read it.
std::string said(const Result<std::string>& outcome) { return outcome ? *outcome : outcome.error(); }

template <class F>
bool a11y_wait_until(F done, std::chrono::seconds limit = A11Y_WAIT_LIMIT) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class A11yDesktop : public ::testing::Test {
protected:
    void start_desktop(SessionBus::Accessibility accessibility = SessionBus::Accessibility::Available,
                       const std::vector<std::string>& server_args = {}) {
        auto server = Xvfb::start("1024x768x24", server_args);
        ASSERT_TRUE(server) << server.error();
        xvfb = std::move(*server);
        display_env.emplace("DISPLAY", xvfb->display());
        auto started = SessionBus::start(accessibility);
        ASSERT_TRUE(started) << started.error();
        bus = std::move(*started);
        bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
        window_manager = std::make_unique<LinePeer>(std::vector<std::string>{"openbox", "--sm-disable"});
        ASSERT_TRUE(a11y_wait_until([&] { return window_manager_ready(xvfb->display()); })) << "Openbox did not come up";
    }

    void start_app(std::vector<std::string> env = {}) {
        env.push_back("DISPLAY=" + xvfb->display());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus->address());
        // The basic store: a keyring activated on the private bus would ask for a new password.
        app = std::make_unique<AppProcess>(home.path(), std::vector<std::string>{"--password-store=basic"}, std::string{}, Launch{.env = env});
        // Beside a desktop that starts its own services, start-up may take a while on a loaded machine.
        ASSERT_TRUE(app->wait_ready(A11Y_WAIT_LIMIT)) << app->output();
    }

    // The GTK application; its pid once its window is shown.
    pid_t open_test_app(std::vector<std::string> args = {}) {
        std::vector<std::string> command{"/usr/bin/python3", (source_dir() / "tests/peers/a11y/test_app.py").string()};
        command.insert(command.end(), args.begin(), args.end());
        test_app = std::make_unique<LinePeer>(command);
        auto ready = test_app->read_line(A11Y_WAIT_LIMIT);
        EXPECT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(no line)");
        if (!ready || !ready->starts_with("ready ")) return -1;
        return std::stoi(ready->substr(6));
    }

    // Waits until the application's window is in the accessibility tree.
    bool wait_accessible(const std::string& name) {
        return a11y_wait_until([&] {
            auto tree = mo::query_ui_tree(name, 1);
            return tree && !tree->children.empty();
        });
    }

    ProgramRun x11(const std::vector<std::string>& args) { return run_program(args, {{"DISPLAY", xvfb->display()}}); }

    HttpAnswer call(const std::string& command, const json& args = json::object()) { return app->invoke(command, args.dump()); }

    std::string next_line() { return test_app->read_line(A11Y_WAIT_LIMIT).value_or("(no line)"); }

    json pyatspi_walk(pid_t pid, int limit) {
        auto walk = run_program({"/usr/bin/python3", (source_dir() / "tests/peers/a11y/walk.py").string(), std::to_string(pid),
                                 std::to_string(limit)},
                                {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}, {"DISPLAY", xvfb->display()}});
        EXPECT_EQ(walk.status, 0) << walk.errors;
        return json::parse(walk.output, nullptr, false);
    }

    std::unique_ptr<Xvfb> xvfb;
    std::optional<EnvOverride> display_env;
    std::unique_ptr<SessionBus> bus;
    std::optional<EnvOverride> bus_env;
    std::unique_ptr<LinePeer> window_manager;
    TempDir home;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<LinePeer> test_app;
};

TEST_F(A11yDesktop, TreeReadsEqualAPyatspiWalk) {
    start_desktop();
    start_app();
    pid_t pid = open_test_app();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(a11y_wait_until([&] { return call("macos_ui_query", {{"app", TEST_APP}, {"maxDepth", 1}}).status == 200; }))
        << call("macos_ui_query", {{"app", TEST_APP}}).body;

    struct Case {
        int max_depth;
        int levels;  // what the walk is asked for
    };
    for (const Case& c : {Case{0, 1}, Case{6, 6}, Case{50, 12}}) {
        auto ours = call("macos_ui_query", {{"app", TEST_APP}, {"maxDepth", c.max_depth}});
        ASSERT_EQ(ours.status, 200) << ours.body;
        EXPECT_EQ(ours.json(), pyatspi_walk(pid, c.levels)) << "maxDepth " << c.max_depth;
    }
    auto deep = call("macos_ui_query", {{"app", TEST_APP}}).json();
    const json& press = deep["children"][0]["children"][0]["children"][0];
    EXPECT_EQ(press["role"], "push button");
    EXPECT_EQ(press["title"], "Press me");
    EXPECT_EQ(press["actions"], json::array({"click"}));
    EXPECT_EQ(press["path"], json::array({0, 0, 0}));
    EXPECT_EQ(deep["children"][0]["children"][0]["children"][1]["children"][1]["title"], "Name:") << "an entry named by its label";

    auto frontmost = call("macos_ui_query", {{"maxDepth", 3}});
    ASSERT_EQ(frontmost.status, 200) << frontmost.body;
    EXPECT_EQ(frontmost.json(), call("macos_ui_query", {{"app", "\"QIR-A11Y-TEST\""}, {"maxDepth", 3}}).json())
        << "the active window's application; a name is found without its quotes, case ignored";
    EXPECT_EQ(call("macos_ui_query", {{"app", "nothing-such"}}).body, "\"could not resolve app pid: no window of 'nothing-such'\"");
}

TEST_F(A11yDesktop, FindPressSetTextAndWait) {
    start_desktop();
    ASSERT_GT(open_test_app(), 0);
    ASSERT_TRUE(wait_accessible(TEST_APP));
    const std::optional<std::string> app = TEST_APP;

    struct Find {
        std::optional<std::string> role, query;
        std::string answer;
    };
    const Find finds[] = {
        {"push button", std::nullopt, "Found element at path [0, 0, 0]"},
        {std::nullopt, "press ME", "Found element at path [0, 0, 0]"},
        {"check box", "remember", "Found element at path [0, 0, 2]"},
        {"Push Button", std::nullopt, "no matching UI element found"},  // roles are compared exactly
        {"text", std::nullopt, "Found element at path [0, 0, 1, 1]"},
        {std::nullopt, "name:", "Found element at path [0, 0, 1, 0]"},  // the label itself, not the entry it names
        {std::nullopt, std::nullopt, "Found element at path [0]"},
        {std::nullopt, "nothing such", "no matching UI element found"},
    };
    for (const Find& f : finds)
        EXPECT_EQ(mo::describe_found(mo::find_element(app, f.role, f.query)), f.answer) << f.role.value_or("-") << " " << f.query.value_or("-");

    auto pressed = mo::click_element(app, {0, 0, 0});
    ASSERT_TRUE(pressed) << pressed.error();
    EXPECT_EQ(*pressed, "Performed click on push button 'Press me'");
    EXPECT_EQ(next_line(), "clicked Press me");

    auto set = mo::set_element_value(app, {0, 0, 1, 1}, "hello ✓");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, "Set value of element to 'hello ✓'");
    EXPECT_EQ(next_line(), "text hello ✓");
    auto tree = mo::query_ui_tree(app, 6);
    ASSERT_TRUE(tree) << tree.error();
    EXPECT_EQ(tree->children[0].children[0].children[1].children[1].value, "hello ✓") << "read back";

    const std::pair<mo::ElementPath, std::string> refused[] = {
        {{0, 0, 99}, "path index 99 out of range — UI may have changed"},
        {{0, 0, 0, 0}, "path index 0 out of range — UI may have changed"},
        {{}, "element exposes no AX actions to perform"},
    };
    for (const auto& [path, text] : refused) EXPECT_EQ(mo::click_element(app, path).error(), text) << mo::format_path(path);

    ASSERT_TRUE(test_app->send_line("add-later"));
    ASSERT_EQ(next_line(), "scheduled");
    auto appeared = mo::wait_for_element(app, "push button", "appeared", 20000);
    EXPECT_EQ(mo::describe_appeared(appeared), "Element appeared at path [0, 0, 4]");
    EXPECT_EQ(next_line(), "added");
    auto stale = mo::click_element(app, {0, 0, 5});
    EXPECT_EQ(stale.error(), "path index 5 out of range — UI may have changed");

    // With the clock standing still a second attempt could never come: limit 0 tries once.
    auto still = std::make_shared<rt::ManualClock>();
    rt::set_clock(still);
    auto once = mo::wait_for_element(app, "push button", "never there", 0);
    rt::set_clock(nullptr);
    EXPECT_EQ(once.error(), "timed out after 0ms waiting for matching UI element");
}

// The mend for typing that stopped partway once a text held more distinct characters outside
// the keymap than the server has spare keycodes (19 on Xvfb): 500 characters of Russian and
// Chinese typed into a GTK entry by keys, read back over AT-SPI.
TEST_F(A11yDesktop, ALongCyrillicAndCjkTextIsTypedWholeIntoAnEntry) {
    start_desktop();
    ASSERT_GT(open_test_app({"--quiet"}), 0);
    ASSERT_TRUE(wait_accessible(TEST_APP));
    auto entry_of = [](const mo::UiElement& tree) { return tree.children.at(0).children.at(0).children.at(1).children.at(1); };
    auto tree = mo::query_ui_tree(TEST_APP, 6);
    ASSERT_TRUE(tree) << tree.error();
    ASSERT_EQ(entry_of(*tree).role, "text");
    auto box = entry_of(*tree).bounds.value_or(std::array<double, 4>{});
    ASSERT_TRUE(operator_::move_mouse(static_cast<std::int32_t>(box[0] + box[2] / 2), static_cast<std::int32_t>(box[1] + box[3] / 2)));
    ASSERT_TRUE(operator_::click("left"));
    ASSERT_TRUE(a11y_wait_until([&] {
        auto now = mo::query_ui_tree(TEST_APP, 6);
        return now && entry_of(*now).focused;
    })) << "the click gave the entry the keyboard";

    const std::u32string pangrams = U"Съешь же ещё этих мягких французских булок, да выпей чаю. 我能吞下玻璃而不伤身体。天地玄黄，宇宙洪荒。";
    std::string text;
    for (std::size_t i = 0; i < 500; ++i) unicode::append_utf8(text, pangrams[i % pangrams.size()]);
    auto typed = operator_::type_text(text);
    ASSERT_TRUE(typed) << typed.error();
    std::string read_back;
    EXPECT_TRUE(a11y_wait_until([&] {
        auto now = mo::query_ui_tree(TEST_APP, 6);
        if (now) read_back = entry_of(*now).value;
        return read_back == text;
    })) << read_back;
}

TEST_F(A11yDesktop, AStoppedApplicationGivesTheTimeLimitTextInsteadOfAHang) {
    start_desktop();
    start_app();
    pid_t pid = open_test_app();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(a11y_wait_until([&] { return call("macos_ui_query", {{"app", TEST_APP}, {"maxDepth", 1}}).status == 200; }));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    auto answer = call("macos_ui_query", {{"app", TEST_APP}});
    ::kill(pid, SIGCONT);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), "the application did not answer within 2000 ms (error -2) — it may be busy or stopped");
    EXPECT_EQ(call("macos_ui_query", {{"app", TEST_APP}, {"maxDepth", 1}}).status, 200) << "it answers again once it runs";
}

TEST_F(A11yDesktop, WithoutAnAccessibilityBusEveryReadGivesThePermissionText) {
    start_desktop(SessionBus::Accessibility::Absent);
    start_app();
    ASSERT_GT(open_test_app(), 0);
    auto answer = call("macos_ui_query", {{"app", TEST_APP}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json(), std::string(mo::PERMISSION_TEXT));
    EXPECT_EQ(mo::find_element(TEST_APP, std::nullopt, "press").error(), mo::PERMISSION_TEXT);
    EXPECT_EQ(mo::click_element(TEST_APP, {0}).error(), mo::PERMISSION_TEXT);
    auto status = call("macos_permission_status").json();
    EXPECT_EQ(status, (json{{"accessibility", false},
                            {"message", std::string(mo::permission_message(false, true))},
                            {"platform", "linux"},
                            {"screen_recording", true}}));
    EXPECT_EQ(call("macos_request_accessibility").body, "false") << "nothing on the bus to turn on";
}

// The window ids of wmctrl -lGp's lines: id -> (pid, width, height, title).
struct WmctrlWindow {
    std::int64_t pid = 0;
    int width = 0, height = 0;
    std::string title;
};
std::map<std::int64_t, WmctrlWindow> wmctrl_windows(const std::string& output) {
    std::map<std::int64_t, WmctrlWindow> windows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string id, desktop, host;
        WmctrlWindow w;
        int x = 0, y = 0;
        in >> id >> desktop >> w.pid >> x >> y >> w.width >> w.height >> host;
        std::getline(in, w.title);
        if (!w.title.empty() && w.title.front() == ' ') w.title.erase(0, 1);
        windows[std::stoll(id, nullptr, 16)] = w;
    }
    return windows;
}

// xwininfo's absolute position and size of a window.
std::array<int, 4> xwininfo_box(const ProgramRun& run) {
    std::array<int, 4> box{-1, -1, -1, -1};
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        auto value = [&] { return std::stoi(line.substr(line.find(':') + 1)); };
        if (line.find("Absolute upper-left X:") != std::string::npos) box[0] = value();
        if (line.find("Absolute upper-left Y:") != std::string::npos) box[1] = value();
        if (line.find("  Width:") != std::string::npos) box[2] = value();
        if (line.find("  Height:") != std::string::npos) box[3] = value();
    }
    return box;
}

TEST_F(A11yDesktop, WindowsListedAndOperatedAsTheWindowManagerSeesThem) {
    start_desktop();
    start_app();
    LinePeer logo({"xlogo"});
    LinePeer message({"xmessage", "-name", "qir-message", "Hello from a test"});
    ASSERT_GT(open_test_app({"--dock"}), 0);
    ASSERT_TRUE(a11y_wait_until([&] { return wmctrl_windows(x11({"wmctrl", "-lGp"}).output).size() == 4; })) << x11({"wmctrl", "-lGp"}).output;

    auto listed = call("macos_window_list");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const json windows = listed.json();
    auto seen = wmctrl_windows(x11({"wmctrl", "-lGp"}).output);
    std::size_t untitled = 0;
    for (const auto& [id, w] : seen) {
        auto record = std::ranges::find_if(windows, [&](const json& r) { return r["window_number"] == id; });
        if (w.title.empty()) {
            ++untitled;
            EXPECT_EQ(record, windows.end()) << "the untitled dock is left out";
            continue;
        }
        ASSERT_NE(record, windows.end()) << w.title;
        EXPECT_EQ((*record)["title"], w.title);
        EXPECT_EQ((*record)["pid"], w.pid) << w.title;
        EXPECT_EQ((*record)["minimized"], false);
        EXPECT_EQ((*record)["layer"], 0);
        auto box = xwininfo_box(x11({"xwininfo", "-id", std::to_string(id)}));
        EXPECT_EQ((*record)["bounds"], json::array({box[0], box[1], w.width, w.height})) << w.title;
    }
    EXPECT_EQ(untitled, 1u);
    EXPECT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0]["app"], "Qir-a11y-test") << "front first: the newest window is on top";

    auto id_of = [&](const std::string& title) {
        for (const auto& [id, w] : wmctrl_windows(x11({"wmctrl", "-lGp"}).output))
            if (w.title == title) return id;
        return std::int64_t{0};
    };
    const std::int64_t logo_id = id_of("xlogo"), test_id = id_of("QIR A11y Test");
    auto box_of = [&](std::int64_t id) { return xwininfo_box(x11({"xwininfo", "-id", std::to_string(id)})); };
    auto state_of = [&](std::int64_t id) { return x11({"xprop", "-id", std::to_string(id), "_NET_WM_STATE"}).output; };

    auto moved = mo::move_window(TEST_APP, std::nullopt, 200, 150);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, "Moved window of 'qir-a11y-test' to (200, 150)");
    EXPECT_TRUE(a11y_wait_until([&] { return box_of(test_id)[0] == 200 && box_of(test_id)[1] == 150; })) << box_of(test_id)[0];

    auto resized = mo::resize_window("QIR-A11Y-TEST", "a11y test", 800, 600.5);
    ASSERT_TRUE(resized) << resized.error();
    EXPECT_EQ(*resized, "Resized window of 'QIR-A11Y-TEST' to 800x600.5");
    EXPECT_TRUE(a11y_wait_until([&] { return box_of(test_id)[2] == 800 && box_of(test_id)[3] == 601; })) << box_of(test_id)[2];

    ASSERT_TRUE(mo::minimize_window(TEST_APP, std::nullopt));
    EXPECT_TRUE(a11y_wait_until([&] { return state_of(test_id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; }));
    EXPECT_TRUE(a11y_wait_until([&] { return call("macos_window_list").json().size() == 2; })) << "a minimised window is not on screen";
    EXPECT_EQ(said(mo::restore_window(TEST_APP, std::nullopt)), "Restored window of 'qir-a11y-test'");
    EXPECT_TRUE(a11y_wait_until([&] { return state_of(test_id).find("_NET_WM_STATE_HIDDEN") == std::string::npos; }));
    EXPECT_TRUE(a11y_wait_until([&] { return x11({"xdotool", "getactivewindow"}).output == std::to_string(test_id) + "\n"; }));

    EXPECT_EQ(said(mo::focus_window("xlogo", std::nullopt)), "Focused window of 'xlogo'");
    EXPECT_TRUE(a11y_wait_until([&] { return x11({"xdotool", "getactivewindow"}).output == std::to_string(logo_id) + "\n"; }));

    EXPECT_EQ(said(mo::zoom_window(TEST_APP, "QIR")), "Zoomed window of 'qir-a11y-test'");
    EXPECT_TRUE(a11y_wait_until([&] { return state_of(test_id).find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos; }));

    EXPECT_EQ(mo::close_window(TEST_APP, "inbox").error(), "no window of 'qir-a11y-test' matching 'inbox'");
    EXPECT_EQ(mo::close_window("nothing-such", std::nullopt).error(), "app 'nothing-such' has no accessible windows");
    EXPECT_EQ(said(mo::close_window("XLOGO", std::nullopt)), "Closed window of 'XLOGO'");
    EXPECT_TRUE(a11y_wait_until([&] { return x11({"wmctrl", "-l"}).output.find("xlogo") == std::string::npos; }));
}

TEST_F(A11yDesktop, WhileHaltedActionsRefuseAndReadsAnswerAndPasswordManagersAreLeftAlone) {
    start_desktop();
    ASSERT_GT(open_test_app(), 0);
    ASSERT_TRUE(wait_accessible(TEST_APP));
    const std::optional<std::string> app = TEST_APP;

    operator_::halt();
    const std::string halted(operator_::HALTED_TEXT);
    EXPECT_EQ(mo::click_element(app, {0, 0, 0}).error(), halted);
    EXPECT_EQ(mo::set_element_value(app, {0, 0, 1, 1}, "x").error(), halted);
    EXPECT_EQ(mo::click_element(std::nullopt, {0, 0, 0}).error(), halted);
    for (auto* operation : {&mo::close_window, &mo::zoom_window, &mo::minimize_window, &mo::restore_window, &mo::focus_window})
        EXPECT_EQ(operation(TEST_APP, std::nullopt).error(), halted);
    EXPECT_EQ(mo::resize_window(TEST_APP, std::nullopt, 300, 200).error(), halted);
    EXPECT_EQ(mo::move_window(TEST_APP, std::nullopt, 10, 10).error(), halted);
    EXPECT_EQ(mo::describe_found(mo::find_element(app, "push button", std::nullopt)), "Found element at path [0, 0, 0]");
    auto windows = mo::list_windows();
    ASSERT_TRUE(windows) << windows.error();
    EXPECT_EQ(windows->size(), 1u);
    operator_::resume();
    ASSERT_TRUE(test_app->send_line("add-later"));
    EXPECT_EQ(next_line(), "scheduled") << "no click reached the application while halted";

    // A password manager, by the name given or as the frontmost application.
    test_app.reset();
    ASSERT_GT(open_test_app({"--class", "bitwarden"}), 0);
    ASSERT_TRUE(wait_accessible("bitwarden"));
    const std::string listed = "'bitwarden' is on the operator do-not-touch list — remove it in Settings to allow";
    EXPECT_EQ(mo::focus_window("bitwarden", std::nullopt).error(), listed);
    EXPECT_EQ(mo::click_element("bitwarden", {0, 0, 0}).error(), listed);
    ASSERT_TRUE(a11y_wait_until([&] { return platform::frontmost_app_window().name == "Bitwarden"; }));
    EXPECT_EQ(mo::click_element(std::nullopt, {0, 0, 0}).error(),
              "'Bitwarden' is on the operator do-not-touch list — remove it in Settings to allow");
    EXPECT_EQ(mo::set_element_value(std::nullopt, {0, 0, 1, 1}, "secret").error(),
              "'Bitwarden' is on the operator do-not-touch list — remove it in Settings to allow");
    ASSERT_TRUE(test_app->send_line("add-later"));
    EXPECT_EQ(next_line(), "scheduled") << "nothing reached the password manager";
}

}  // namespace
}  // namespace qir::test
