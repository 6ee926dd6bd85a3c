// Desktop notifications on a private session bus, seen from outside by `dbus-monitor`.
//
// A process keeps its first session-bus connection for good, so the scenarios run in a child
// copy of this test binary inside `dbus-run-session`. NotificationsPeer starts it and checks
// that every scenario in DISABLED_NotificationsInside ran and passed.
#include "shell/app.hpp"

#include "shell/notifications.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_schema.hpp"
#include "support/db_keys.hpp"
#include "work/tasks_lifecycle.hpp"
#include "workflows/automation_mcp_action.hpp"
#include "workflows/automation_records.hpp"
#include "workflows/automations.hpp"
#include "support/notification_watch.hpp"
#include "support/temp_dir.hpp"
#include "work/tasks.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qir {
namespace {

using namespace std::chrono_literals;

constexpr const char* CHILD_MARK = "QIR_NOTIFICATIONS_PEER_CHILD";

// Runs a program to its end and gives its exit status and everything it printed.
std::pair<int, std::string> run_all(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, "pipe failed"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc != 0) return {-1, "could not start " + argv[0]};
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(NotificationsPeer, NotificationsReachTheSessionBus) {
    for (const char* tool : {"dbus-run-session", "dbus-monitor"})
        ASSERT_EQ(run_all({"sh", "-c", std::string("command -v ") + tool}).first, 0) << tool << " is not installed";
    ::setenv(CHILD_MARK, "1", 1);
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto [status, output] = run_all({"timeout", "--kill-after=10", "120", "dbus-run-session", "--", self,
                                     "--gtest_filter=DISABLED_NotificationsInside.*", "--gtest_also_run_disabled_tests",
                                     "--gtest_color=no"});
    ::unsetenv(CHILD_MARK);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 3 tests."), std::string::npos) << output;
    EXPECT_EQ(output.find("[  SKIPPED ]"), std::string::npos) << output;
}

// A notification service of our own: owns the name on its own connection and answers
// every Notify with id 7.
class FakeService {
public:
    FakeService() {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock guard(m_lock);
        EXPECT_TRUE(m_changed.wait_for(guard, 30s, [&] { return m_ready; }));
    }
    ~FakeService() {
        g_main_context_invoke(m_context, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, m_loop);
        m_thread.join();
    }
    bool wait_count(std::size_t count) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, 30s, [&] { return m_seen.size() >= count; });
    }
    std::vector<std::pair<std::string, std::string>> seen() {
        std::lock_guard guard(m_lock);
        return m_seen;
    }

private:
    static constexpr const char* XML =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
        "</method></interface></node>";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self_pointer) {
        auto* self = static_cast<FakeService*>(self_pointer);
        const gchar *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        gint32 timeout = 0;
        GVariant *actions = nullptr, *hints = nullptr;
        g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
        {
            std::lock_guard guard(self->m_lock);
            self->m_seen.emplace_back(summary, body);
        }
        self->m_changed.notify_all();
        g_variant_unref(actions);
        g_variant_unref(hints);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }

    void serve() {
        m_context = g_main_context_new();
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        GError* error = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(XML, &error) : nullptr;
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        bool owned = false;
        if (node && g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                                      nullptr, &error)) {
            GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            if (reply) {
                guint32 code = 0;
                g_variant_get(reply, "(u)", &code);
                owned = code == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        EXPECT_TRUE(owned) << (error ? error->message : "the name is taken");
        if (error) g_error_free(error);
        {
            std::lock_guard guard(m_lock);
            m_ready = true;
        }
        m_changed.notify_all();
        if (owned) g_main_loop_run(m_loop);
        if (node) g_dbus_node_info_unref(node);
        if (conn) {
            g_dbus_connection_close_sync(conn, nullptr, nullptr);
            g_object_unref(conn);
        }
        g_main_context_pop_thread_default(m_context);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    std::mutex m_lock;  // guards m_ready and m_seen
    std::condition_variable m_changed;
    bool m_ready = false;
    std::vector<std::pair<std::string, std::string>> m_seen;
};

class DISABLED_NotificationsInside : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mark = std::getenv(CHILD_MARK);
        if (!mark || std::string(mark) != "1") GTEST_SKIP() << "runs inside NotificationsPeer's private session bus";
        manager = app.state().manage(std::make_shared<tasks::TaskManagerState>());
    }
    // A task that the live list knows, ended the way a run ends it.
    void end_task(const std::string& id, const std::string& title, std::optional<std::string> parent, const std::string& status) {
        {
            auto live_tasks = manager->tasks.lock();
            auto& task = (*live_tasks)[id];
            task.id = id;
            task.title = title;
            task.status = "running";
            task.parent_id = parent;
        }
        tasks::complete_task(app, id, status, "", "");
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<tasks::TaskManagerState> manager;
};

TEST_F(DISABLED_NotificationsInside, WithoutAServiceTheCallStillGoesOutAndNothingFails) {
    test::NotificationWatch monitor;
    shell::notify(app, "QIR Background Task", "nobody listens");
    EXPECT_TRUE(monitor.wait_for("nobody listens")) << monitor.text();
    EXPECT_NE(monitor.text().find("member=Notify"), std::string::npos);
}

TEST_F(DISABLED_NotificationsInside, AnEndedTaskIsAnnouncedToTheNotificationService) {
    FakeService service;
    test::NotificationWatch monitor;
    {
        // The subtasks' parent has another subtask still running, so it does not end with them.
        auto live_tasks = manager->tasks.lock();
        (*live_tasks)["task-9"] = tasks::BackgroundTask{};
        (*live_tasks)["task-9"].id = "task-9";
        (*live_tasks)["task-9"].status = "running";
        (*live_tasks)["task-8"] = (*live_tasks)["task-9"];
        (*live_tasks)["task-8"].id = "task-8";
        (*live_tasks)["task-8"].parent_id = "task-9";
    }
    end_task("task-1", "Nightly report", std::nullopt, "completed");
    end_task("task-2", "Sub step", "task-9", "completed");  // a subtask that succeeds stays quiet
    end_task("task-3", "Sub fetch", "task-9", "failed");
    end_task("task-4", "<a href=\"https://x.invalid\">click</a> & go", std::nullopt, "cancelled");
    ASSERT_TRUE(service.wait_count(3));
    auto seen_by_service = service.seen();
    std::sort(seen_by_service.begin(), seen_by_service.end());  // each goes out on a thread of its own
    // A body is plain text: markup in a title reaches the service escaped, never as a link.
    EXPECT_EQ(seen_by_service, (std::vector<std::pair<std::string, std::string>>{
                                   {"QIR Background Task", "\"&lt;a href=\"https://x.invalid\"&gt;click&lt;/a&gt; &amp; go\" cancelled"},
                                   {"QIR Background Task", "\"Nightly report\" finished successfully"},
                                   {"QIR Background Task", "\"Sub fetch\" failed"}}));
    // Each goes out on a thread of its own, so the bus may carry them in any order.
    ASSERT_TRUE(monitor.wait_for("Sub fetch")) << monitor.text();
    ASSERT_TRUE(monitor.wait_for("click")) << monitor.text();
    ASSERT_TRUE(monitor.wait_for("Nightly report\" finished successfully")) << monitor.text();
    std::string seen = monitor.text();
    EXPECT_NE(seen.find("member=Notify"), std::string::npos) << seen;
    EXPECT_NE(seen.find("string \"QIR Desktop\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Sub step"), std::string::npos) << seen;
}

TEST_F(DISABLED_NotificationsInside, AnAutomationsNotificationsReachTheService) {
    FakeService service;
    test::NotificationWatch monitor;
    auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('7'));
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(db::migrate_schema(conn->get()));
    auto state = db::manage(app, std::move(*conn));
    automations::Automation digest;
    digest.id = "a-1";
    digest.name = "Nightly digest";
    digest.trigger = automations::default_trigger();
    digest.actions = {{"notification", {{"title", "Digest ready"}, {"message", "3 new leads"}}}};
    digest.created_at = "2026-01-01T00:00:00+00:00";
    {
        auto locked = state->lock();
        ASSERT_TRUE(automations::insert_automation(locked, digest));
    }
    auto ran = automations::run_automation(app, digest);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["status"], "completed");
    automations::notify_stopped(app, digest, "create_entities", "memory", "it needs your approval.");
    ASSERT_TRUE(service.wait_count(2));
    auto seen_by_service = service.seen();
    std::sort(seen_by_service.begin(), seen_by_service.end());
    EXPECT_EQ(seen_by_service,
              (std::vector<std::pair<std::string, std::string>>{
                  {"Automation stopped: Nightly digest",
                   "create_entities on memory was not run: it needs your approval. Open Automations to review it."},
                  {"Digest ready", "3 new leads"}}));
    ASSERT_TRUE(monitor.wait_for("Open Automations to review it.")) << monitor.text();
    ASSERT_TRUE(monitor.wait_for("3 new leads")) << monitor.text();
    EXPECT_TRUE(audit::drain_deferred(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qir
