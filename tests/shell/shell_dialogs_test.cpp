// The shell's dialog operations in window mode: a page's call (POST /shell/dialog.*) over
// the real bridge opens the GTK dialog on a private Xvfb server, the user's part is played
// with xdotool, and the answer comes back to the caller.
//
// GTK lives on gtest's main thread (see ui_gtk_test.cpp); the call is made from a thread
// of its own while the main loop runs.
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/events.hpp"
#include "shell/shell_services.hpp"
#include "shell/ui.hpp"
#include "shell/window_module.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
// Before the X11 headers, whose macros collide with its names.
#include <httplib.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef None

#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qir::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int DIALOG_WAIT_MS = 15000;
constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

bool loop_until(const std::function<bool()>& done, int timeout_ms = DIALOG_WAIT_MS) {
    bool timed_out = false;
    guint source = g_timeout_add(timeout_ms, [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &timed_out);
    while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
    if (!timed_out) g_source_remove(source);
    return done();
}

// The first mapped dialog of `type`, once one is shown.
GtkWidget* shown_dialog(GType type) {
    GtkWidget* found = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l && !found; l = l->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
    g_list_free(list);
    return found;
}

// xdotool against the dialog, with the X input focus given to it first. The main loop runs
// while it types, so the dialog reacts to each key as a user's would see it react.
std::string xdotool(GtkWidget* dialog, std::vector<std::string> actions) {
    std::vector<std::string> args{"timeout", "20", "xdotool", "windowfocus", "--sync",
                                  std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(dialog)))};
    args.insert(args.end(), actions.begin(), actions.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    gint err_fd = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                                  nullptr, nullptr, &pid, nullptr, nullptr, &err_fd, &error)) {
        std::string why = error->message;
        g_error_free(error);
        return why;
    }
    struct Ended {
        bool done = false;
        gint status = -1;
    } ended;
    g_child_watch_add(pid, [](GPid child, gint status, gpointer data) {
        auto* e = static_cast<Ended*>(data);
        e->status = status;
        e->done = true;
        g_spawn_close_pid(child);
    }, &ended);
    loop_until([&] { return ended.done; }, 30000);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(err_fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(err_fd);
    if (!ended.done) return "xdotool did not end";
    return g_spawn_check_wait_status(ended.status, nullptr) ? "" : "xdotool failed: " + text;
}

class ShellDialogs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }

    void SetUp() override {
        auto server = test::Xvfb::shared();
        ASSERT_TRUE(server) << server.error();
        WindowConfig config;
        config.title = "QIR Desktop";
        config.width = 900;
        config.height = 768;
        config.url = "about:blank";
        auto ui = make_gtk_ui(config);
        ASSERT_TRUE(ui) << ui.error();
        app.attach_ui(std::move(*ui));
        bridge.emplace(&app, &app.events(), [](CommandCall) { return false; }, KEY, BridgeOptions{.limits = {}, .answers_at_once = {}, .shell = call_shell_operation});
        ASSERT_TRUE(bridge->start(0));
        bridge->open_commands();
        fs::create_directories(dir / "reports");
        test::write_file(dir / "reports" / "q3.txt", "q3");
    }

    void TearDown() override {
        // A dialog left open by a failed step is cancelled, so the caller gets its answer.
        for (GType type : {GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_TYPE_MESSAGE_DIALOG})
            if (GtkWidget* left = shown_dialog(type)) gtk_dialog_response(GTK_DIALOG(left), GTK_RESPONSE_CANCEL);
        loop_until([&] { return answered.load(); }, 5000);
        if (caller.joinable()) caller.join();
        bridge.reset();
    }

    // Calls the operation from another thread; the answer lands in `status` and `body`.
    void call(const std::string& operation, const json& args) {
        caller = std::thread([this, operation, body = args.dump()] {
            httplib::Client client("127.0.0.1", bridge->port());
            client.set_read_timeout(60, 0);
            auto res = client.Post(("/shell/" + operation).c_str(), httplib::Headers{{"X-QIR-Key", KEY}}, body, "application/json");
            if (res) {
                status = res->status;
                answer = res->body;
            }
            answered = true;
        });
    }

    // The shown dialog of `type`, once the X server has it on screen: mapped as GTK sees it
    // is not yet viewable as the server sees it, and the focus is given only after that.
    GtkWidget* wait_for_dialog(GType type) {
        GtkWidget* dialog = nullptr;
        if (!loop_until([&] { return (dialog = shown_dialog(type)) != nullptr; })) return nullptr;
        if (!loop_until([&] { return gdk_window_is_viewable(gtk_widget_get_window(dialog)); })) return nullptr;
        return dialog;
    }

    // One xdotool run against the dialog; "" when it went through. A focus change that races
    // the window's mapping (BadMatch) is tried again.
    static std::string press(GtkWidget* dialog, const std::vector<std::string>& actions) {
        std::string failed;
        for (int attempt = 0; attempt < 20; ++attempt) {
            gdk_display_sync(gdk_display_get_default());
            failed = xdotool(dialog, actions);
            if (failed.find("BadMatch") == std::string::npos) break;
            bool later = false;
            g_timeout_add(100, [](gpointer flag) -> gboolean { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &later);
            loop_until([&] { return later; });
        }
        return failed;
    }

    void wait_for_answer() {
        ASSERT_TRUE(loop_until([&] { return answered.load(); })) << "the dialog's answer never came back";
        caller.join();
    }

    // Waits for the dialog, plays the user's part (one xdotool run per step: "type" takes
    // the rest of a run's arguments), then waits for the caller's answer.
    void play(GType type, std::vector<std::vector<std::string>> steps) {
        GtkWidget* dialog = wait_for_dialog(type);
        ASSERT_NE(dialog, nullptr) << "no dialog was shown";
        for (const auto& actions : steps) ASSERT_EQ(press(dialog, actions), "");
        wait_for_answer();
    }

    test::TempDir dir;
    App app{Paths{dir.path() / "data", dir.path() / "data" / "logs"}};
    std::optional<Bridge> bridge;
    std::thread caller;
    std::atomic<bool> answered{false};
    int status = 0;
    std::string answer;
};

TEST_F(ShellDialogs, AFileChosenInTheOpenDialogComesBackToThePage) {
    const std::string chosen = (dir / "reports" / "q3.txt").string();
    call("dialog.open", {{"title", "Pick a report"}, {"defaultPath", (dir / "reports").string()},
                         {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}});
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_NE(dialog, nullptr) << "no dialog was shown";
    // The location field takes a typed path; Return chooses it. Keys typed before the field
    // has the focus go to the file list's search instead, so the path is typed only into a
    // focused field, and typed again until the field holds it whole.
    ASSERT_EQ(press(dialog, {"key", "ctrl+l"}), "");
    auto focused_entry = [&]() -> GtkEntry* {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
        return focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus) ? GTK_ENTRY(focus) : nullptr;
    };
    ASSERT_TRUE(loop_until([&] { return focused_entry() != nullptr; })) << "the location field never took the focus";
    bool typed = false;
    for (int attempt = 0; attempt < 5 && !typed; ++attempt) {
        ASSERT_EQ(press(dialog, {"key", "ctrl+a", "BackSpace", "type", "--delay", "20", chosen}), "");
        typed = loop_until([&] { GtkEntry* entry = focused_entry(); return entry && gtk_entry_get_text(entry) == chosen; }, 3000);
    }
    ASSERT_TRUE(typed) << "the location field never held the typed path";
    ASSERT_EQ(press(dialog, {"key", "Return"}), "");
    wait_for_answer();
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(json::parse(answer), chosen);
}

TEST_F(ShellDialogs, ACancelledDialogAnswersNull) {
    call("dialog.open", {{"directory", true}});
    play(GTK_TYPE_FILE_CHOOSER_DIALOG, {{"key", "Escape"}});
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(answer, "null");
}

TEST_F(ShellDialogs, TheSaveDialogAnswersThePathTyped) {
    call("dialog.save", {{"defaultPath", (dir / "reports" / "summary.csv").string()}});
    play(GTK_TYPE_FILE_CHOOSER_DIALOG, {{"key", "Return"}});
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(json::parse(answer), (dir / "reports" / "summary.csv").string());
}

TEST_F(ShellDialogs, AMessageBoxAnswersWhichButtonWasPressed) {
    struct Case {
        const char* buttons;
        std::vector<std::string> keys;
        bool answer;
    } cases[] = {
        {"yes_no", {"key", "alt+y"}, true},
        {"yes_no", {"key", "alt+n"}, false},
        {"ok_cancel", {"key", "Escape"}, false},
        {"ok", {"key", "Return"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.buttons) + " " + c.keys.back());
        answered = false;
        status = 0;
        call("dialog.message", {{"title", "Delete the draft?"}, {"message", "The draft will be gone."}, {"kind", "warning"}, {"buttons", c.buttons}});
        play(GTK_TYPE_MESSAGE_DIALOG, {c.keys});
        EXPECT_EQ(status, 200) << answer;
        EXPECT_EQ(answer, c.answer ? "true" : "false");
        ASSERT_TRUE(loop_until([] { return shown_dialog(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }, 5000));
    }
}

}  // namespace
}  // namespace qir::shell
