// The desktop permissions as the real program reports them, the request that turns
// accessibility on, the settings it may open, and a hosted chat turn whose model finds and
// presses a button of another application. AppleScript and Shortcuts never start anything.
#include "desktop/macos_operator.hpp"

#include "support/a11y_bus.hpp"
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/line_peer.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <thread>

namespace qir::test {
namespace {

using nlohmann::json;
namespace mo = macos_operator;

// A keyring activated on a private session bus would ask for a new password.
constexpr const char* BASIC_STORE = "--password-store=basic";

template <class F>
bool process_wait_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of programs that only write down that they ran, and with which arguments.
struct RecordingPrograms {
    TempDir bin;
    std::filesystem::path record = bin.path() / "ran.txt";
    explicit RecordingPrograms(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            write_file(bin.path() / name, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + record.string() + "'\n");
            std::filesystem::permissions(bin.path() / name, std::filesystem::perms::owner_all);
        }
    }
    std::string path_env() const { return "PATH=" + bin.path().string() + ":/usr/local/bin:/usr/bin:/bin"; }
    std::string ran() const { return read_text(record); }
};

TEST(MacosPermissions, StatusFollowsXtestTheAccessibilityBusAndTheDisplay) {
    struct Case {
        const char* name;
        bool display, xtest, bus;
        bool accessibility, screen;
    };
    const Case cases[] = {
        {"XTEST and the bus", true, true, true, true, true},
        {"no XTEST", true, false, true, false, true},
        {"no accessibility bus", true, true, false, false, true},
        {"neither", true, false, false, false, true},
        {"no display", false, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Xvfb> xvfb;
        if (c.display) {
            auto server = Xvfb::start("640x480x24", c.xtest ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "XTEST"});
            ASSERT_TRUE(server) << server.error();
            xvfb = std::move(*server);
        }
        auto bus = SessionBus::start(c.bus ? SessionBus::Accessibility::Available : SessionBus::Accessibility::Absent);
        ASSERT_TRUE(bus) << bus.error();
        TempDir home;
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + (*bus)->address()};
        if (xvfb) env.push_back("DISPLAY=" + xvfb->display());
        AppProcess app(home.path(), {BASIC_STORE}, {}, Launch{.env = env});
        ASSERT_TRUE(app.wait_ready()) << app.output();
        auto status = app.invoke("macos_permission_status");
        ASSERT_EQ(status.status, 200) << status.body;
        EXPECT_EQ(status.body, nlohmann::ordered_json({{"accessibility", c.accessibility},
                                     {"screen_recording", c.screen},
                                     {"platform", "linux"},
                                     {"message", std::string(mo::permission_message(c.accessibility, c.screen))}})
                                   .dump())
            << "keys in their order";
        app.terminate();
        EXPECT_EQ(app.wait_exit(), 0);
    }
}

TEST(MacosPermissions, TheRequestTurnsAccessibilityOnAndTheSettingsOpenWithoutWaiting) {
    auto bus = SessionBus::start(SessionBus::Accessibility::Available);
    ASSERT_TRUE(bus) << bus.error();
    const std::string address = (*bus)->address();
    auto is_enabled = [&] {
        return run_program({"gdbus", "call", "--address", address, "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                            "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"})
            .output;
    };
    ASSERT_EQ(is_enabled(), "(<false>,)\n");

    RecordingPrograms programs{"gnome-control-center", "osascript", "shortcuts", "open"};
    TempDir home;
    AppProcess app(home.path(), {BASIC_STORE}, {}, Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + address, programs.path_env()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EXPECT_EQ(app.invoke("macos_request_accessibility").body, "true");
    EXPECT_EQ(is_enabled(), "(<true>,)\n");

    EXPECT_EQ(app.invoke("macos_open_screen_recording_settings").body, "null");
    EXPECT_EQ(app.invoke("macos_open_accessibility_settings").body, "null");
    ASSERT_TRUE(process_wait_until([&] { return programs.ran() == "gnome-control-center universal-access\n"; })) << programs.ran();
    EXPECT_EQ(app.invoke("macos_open_screen_recording_settings").body, "null");
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
    EXPECT_EQ(programs.ran(), "gnome-control-center universal-access\n") << "nothing else ran";

    TempDir bare;
    AppProcess without(bare.path(), {BASIC_STORE}, {}, Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + address, "PATH=/nonexistent"}});
    ASSERT_TRUE(without.wait_ready()) << without.output();
    EXPECT_EQ(without.invoke("macos_open_accessibility_settings").body, "null") << "not installed: nothing to open";
}

TEST(MacosOperatorChatProcess, TheModelFindsAndPressesAButtonAndNoScriptRuns) {
    auto xvfb = Xvfb::start("1024x768x24");
    ASSERT_TRUE(xvfb) << xvfb.error();
    const std::string display = (*xvfb)->display();
    TempDir dir;
    KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    FakeLlmServer server;
    LinePeer window_manager({"env", "DISPLAY=" + display, "openbox", "--sm-disable"});
    ASSERT_TRUE(process_wait_until([&] { return window_manager_ready(display); }));
    LinePeer test_app({"env", "DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(), "/usr/bin/python3",
                       (source_dir() / "tests/peers/a11y/test_app.py").string()});
    auto ready = test_app.read_line(std::chrono::seconds(60));
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(no line)");

    auto env = keyring.client_env();
    env["VAULT_ITEM"] = json{{"cloud.anthropic.api_key", "sk-ant-operator-key-0123456789"}}.dump();
    auto stored = run_program(
        {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    ASSERT_EQ(stored.status, 0) << stored.errors;
    const auto home = dir.path() / "home";
    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    std::filesystem::create_directories(data_dir);
    write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", server.url("/v1/messages")}}.dump());

    server.push({.chunks = anthropic_tool_stream(
                     "Looking.", {ScriptedToolCall{"toolu_f", "ui_find", {"{\"app\": \"qir-a11y-test\", \"text\": \"press me\"}"}}})});
    server.push({.chunks = anthropic_tool_stream(
                     "Pressing.", {ScriptedToolCall{"toolu_c", "ui_click", {"{\"app\": \"qir-a11y-test\", \"path\": [0, 0, 0]}"}}})});
    server.push({.chunks = anthropic_tool_stream(
                     "Scripting.", {ScriptedToolCall{"toolu_a", "run_applescript", {"{\"script\": \"beep\"}"}},
                                    ScriptedToolCall{"toolu_s", "run_shortcut", {"{\"name\": \"Morning\", \"input\": \"x\"}"}}})});
    server.push({.chunks = anthropic_text_stream({" Done."}, 400, 6)});

    RecordingPrograms programs{"osascript", "shortcuts"};
    AppProcess app(home, {}, std::string{},
                   Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address(), "DISPLAY=" + display, programs.path_env()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    // The application's tree may take a moment to reach the registry.
    ASSERT_TRUE(process_wait_until([&] {
        return app.invoke("macos_ui_query", json{{"app", "qir-a11y-test"}, {"maxDepth", 1}}.dump()).status == 200;
    }));
    EventStream events(app.port(), app.key());

    json args{{"message", "Press the button"}, {"conversationId", "conv-a11y"}, {"history", json::array()},
              {"siteDomain", ""},                {"siteProducts", json::array()}, {"turnId", "turn-a11y-1"},
              {"attachments", json::array()},    {"providerId", "anthropic"}};
    auto answered = std::async(std::launch::async, [&] { return app.invoke("chat_cloud", args.dump()); });
    // The press and the two scripts ask the owner first; the search only reads.
    for (std::size_t n = 1; n <= 3; ++n) {
        auto requested = events.wait_for("approval-requested", n);
        ASSERT_EQ(requested.size(), n) << app.output();
        auto approved = app.invoke("approve_action", json{{"actionId", requested.back()["id"]}}.dump());
        ASSERT_EQ(approved.status, 200) << approved.body;
    }
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    auto reply = answered.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(test_app.read_line(std::chrono::seconds(30)).value_or("(no line)"), "clicked Press me");

    ASSERT_EQ(server.request_count(), 4u);
    auto result = [&](std::size_t request, std::size_t index) { return server.requests()[request].json()["messages"].back()["content"][index]; };
    // Tool results reach the model fenced as outside data.
    auto says = [&](std::size_t request, std::size_t index, const std::string& text) {
        return result(request, index)["content"].get<std::string>().find("\n" + text + "\n") != std::string::npos;
    };
    EXPECT_TRUE(says(1, 0, "Found element at path [0, 0, 0]")) << result(1, 0);
    EXPECT_TRUE(says(2, 0, "Performed click on push button 'Press me'")) << result(2, 0);
    EXPECT_EQ(result(3, 0)["is_error"], true);
    EXPECT_TRUE(says(3, 0, "Error: osascript failed: not available on Linux")) << result(3, 0);
    EXPECT_EQ(result(3, 1)["is_error"], true);
    EXPECT_TRUE(says(3, 1, "Error: `shortcuts` CLI unavailable: not available on Linux")) << result(3, 1);
    EXPECT_EQ(programs.ran(), "") << "no script and no shortcut ran";
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir::test
