// The start-up step run in-process on a prepared data folder: a headless shell, an in-memory
// vault so that the real encrypted database opens, and a manual clock so that no loop fires.
#include "app/app.hpp"

#include "account/telemetry.hpp"
#include "conversation/cost.hpp"
#include "conversation/planner.hpp"
#include "update/app_update.hpp"
#include "shell/notices.hpp"
#include "desktop/screen_awareness.hpp"
#include "kestrum/kestrum_verbs.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/shim_launch.hpp"
#include "phone/e2e_sessions.hpp"
#include "rt/runtime.hpp"
#include "storage/settings.hpp"
#include "account/sync.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "shell/private_temp.hpp"
#include "storage/db.hpp"
#include "storage/memory_vault.hpp"
#include "support/temp_dir.hpp"
#include "voice/speaker_id.hpp"
#include "work/tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/core.h>
#include <future>
#include <regex>
#include <sstream>
#include <algorithm>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-15T12:00:00Z: the middle of a month, so the month key is "2026-03" in any time zone.
rt::WallTime test_now() { return rt::WallTime{} + std::chrono::seconds(1773576000); }
constexpr const char* TEST_MONTH = "2026-03";

// Keeps an environment variable for the test and puts the old value back.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvOverride() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

void run_sql(sqlite3* conn, const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
}

std::optional<std::string> query_text(sqlite3* conn, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> value;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_type(stmt, 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
}

void set_mtime(const fs::path& path, rt::WallTime when) {
    auto since = when.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        vault = test::install_memory_vault();
        clock = std::make_shared<rt::ManualClock>(test_now());
        rt::set_clock(clock);
        db::set_temporary_reason(std::nullopt);
        notices::take_all();
        home = dir.path() / "home";
        runtime = dir.path() / "run";
        data = dir.path() / "data";
        fs::create_directories(home);
        fs::create_directories(data);
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        home_env.emplace("HOME", home.string());
        runtime_env.emplace("XDG_RUNTIME_DIR", runtime.string());
        log_file = dir.path() / "startup.log";
        log::configure({.file = log_file, .max_file_bytes = 1 << 26, .to_stdout = false});
    }

    void TearDown() override {
        stop();
        rt::set_clock(nullptr);
        log::configure({});
        app_update::set_update_hold(std::nullopt);
        db::set_temporary_reason(std::nullopt);
        test::install_memory_vault();
        notices::take_all();
    }

    // Runs the start-up step on a new application over `data`; the application stays until
    // the next stop().
    shell::App& start() {
        auto app = std::make_unique<shell::App>(shell::Paths{data, dir.path() / "logs"});
        app->attach_ui(shell::make_headless_ui());
        if (before_setup) before_setup(*app);
        auto ready = app::setup(*app, timers);
        EXPECT_TRUE(ready) << ready.error();
        // The tasks without a first delay (voice profile, relay, Ollama status) run now.
        rt::settle();
        apps.push_back(std::move(app));
        return *apps.back();
    }

    void stop() {
        for (auto& timer : timers) timer.stop();
        rt::settle();
        timers.clear();
        notices::set_app_handle(nullptr);
        apps.clear();
    }

    shell::App& restart() {
        stop();
        return start();
    }

    // Creates the database as the start-up step would and runs `sql` on it before any start.
    void prepare_db(const std::string& sql) {
        auto conn = db::open_at_startup(data);
        ASSERT_TRUE(conn) << conn.error().message;
        run_sql(conn->get(), sql);
    }

    void write_settings(const nlohmann::json& values) { test::write_file(data / "settings.json", values.dump()); }

    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(log_file));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Where the first line starting with `prefix` is; -1 when there is none.
    long line_of(const std::string& prefix) {
        auto lines = log_lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(prefix)) return static_cast<long>(i);
        return -1;
    }
    long count_lines(const std::string& prefix) {
        long n = 0;
        for (const auto& line : log_lines()) n += line.starts_with(prefix);
        return n;
    }

    test::TempDir dir;
    fs::path home, runtime, data, log_file;
    std::optional<EnvOverride> home_env, runtime_env;
    std::shared_ptr<test::MemoryVaultState> vault;
    std::shared_ptr<rt::ManualClock> clock;
    std::vector<rt::Timer> timers;
    std::vector<std::unique_ptr<shell::App>> apps;
    std::function<void(shell::App&)> before_setup;
};

TEST_F(Startup, StepsRunInOrderAndStateIsRegisteredInOrder) {
    // Each prepared file makes one step write its line, so the log shows the order of the steps.
    fs::create_directories(home / ".gmail-mcp");
    test::write_file(home / ".gmail-mcp" / "token.json",
                     R"({"token":"at-1","refresh_token":"rt-1","client_id":"cid.example","client_secret":"cs-1","scopes":["s1",7,"s2"]})");
    test::write_file(data / "update_policy.json", R"({"highest_seen":null,"min_version":"999.0.0"})");
    fs::create_directories(data / "voice-profile");
    test::write_file(data / "voice-profile" / "voiceprint.bin", std::string("\x00\x00\x80\x3f\x00\x00\x00\x40", 8));
    test::write_file(data / "e2e_replay.json", "{not json");

    shell::App& app = start();

    std::string running = app_update::current_version(app).to_string();
    std::vector<std::string> in_order = {
        "[google_oauth] migrated ~/.gmail-mcp files to the working Gmail server's layout",       // 3
        "[updater] running " + running + " is below the required 999.0.0: approvals and tools are paused",  // 8
        "Loaded enrolled voice embedding (2 dims)",                                              // 13
        "[e2e] replay state unreadable; inbound frames are refused until each session re-keys",  // 15
        "Seeded 3 bundled QIR Packs",                                                            // 24
        "[pack-index] indexed 3 packs in ",                                                      // 24
    };
    long previous = -1;
    for (const auto& line : in_order) {
        long at = line_of(line);
        ASSERT_GE(at, 0) << "missing: " << line << "\n" << test::read_file(log_file);
        EXPECT_GT(at, previous) << "out of order: " << line;
        previous = at;
    }

    // What those steps left behind.
    auto keys = nlohmann::json::parse(test::read_file(home / ".gmail-mcp" / "gcp-oauth.keys.json"));
    EXPECT_EQ(keys["installed"]["client_id"], "cid.example");
    EXPECT_EQ(keys["installed"]["client_secret"], "cs-1");
    EXPECT_EQ(keys["installed"]["redirect_uris"].size(), 1u);
    auto credentials = nlohmann::json::parse(test::read_file(home / ".gmail-mcp" / "credentials.json"));
    EXPECT_EQ(credentials["access_token"], "at-1");
    EXPECT_EQ(credentials["refresh_token"], "rt-1");
    EXPECT_EQ(credentials["scope"], "s1 s2");
    EXPECT_TRUE(app_update::UPDATE_HOLD.get().has_value());
    auto speaker = speaker_id::speaker_id_state(app);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->enrolled, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_FALSE(speaker->extractor) << "no model file is present";
    EXPECT_FLOAT_EQ(speaker->threshold, 0.65f);
    auto replay = e2e_sessions::e2e_replay_state(app);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->replay.sessions.empty());
    EXPECT_EQ(replay->path, data / "e2e_replay.json");

    const std::vector<std::string> expected_order = {
        shell::type_name(typeid(db::DbState)),
        "qir::mcp::McpState",
        "qir::automations::AutomationEngineState",
        "qir::approval_gate::ApprovalQueueState",
        "qir::webhooks::WebhookState",
        "qir::stt::SttState",
        "qir::voice_profile::VoiceProfileState",
        "qir::sync::SyncModeState",
        "qir::planner::PlannerState",
        "qir::kokoro::KokoroState",
        "qir::speaker_id::SpeakerIdState",
        "qir::relay::RelayState",
        "qir::e2e_sessions::E2eReplayState",
        "qir::tasks::TaskManagerState",
        "qir::screen_awareness::ScreenAwarenessState",
        "qir::recorder::RecorderState",
        "qir::voice_auth::VoiceAuthState",
        "qir::cognitive::CognitiveStateEngine",
        "qir::rewind::RewindState",
        "qir::delegation::DelegationState",
        "qir::composer::ComposerState",
        "qir::cost::BudgetState",
        "qir::skill_capture::SkillCaptureState",
    };
    std::vector<std::string> seen;
    for (const auto& name : app.state().registration_order())
        if (std::find(expected_order.begin(), expected_order.end(), name) != expected_order.end()) seen.push_back(name);
    EXPECT_EQ(seen, expected_order);
    EXPECT_EQ(sync::sync_mode_state(app)->interval_secs.load(), 900);
}

TEST_F(Startup, ARegistrationMadeBeforeSetUpIsKept) {
    before_setup = [](shell::App& app) {
        auto mode = std::make_shared<sync::SyncModeState>();
        mode->interval_secs = 120;
        app.state().manage(mode);
    };
    shell::App& app = start();
    EXPECT_EQ(sync::sync_mode_state(app)->interval_secs.load(), 120) << "the second registration is dropped";
    EXPECT_TRUE(planner::planner_state(app)) << "set-up goes on after a kept registration";
}

TEST_F(Startup, GmailTokenWithoutRefreshTokenOrClientLeavesTheFolderAlone) {
    fs::create_directories(home / ".gmail-mcp");
    test::write_file(home / ".gmail-mcp" / "token.json", R"({"token":"at-1","client_id":"c","client_secret":"s"})");
    start();
    EXPECT_FALSE(fs::exists(home / ".gmail-mcp" / "gcp-oauth.keys.json"));
    EXPECT_FALSE(fs::exists(home / ".gmail-mcp" / "credentials.json"));
    EXPECT_EQ(line_of("[google_oauth] migrated"), -1);

    // Without a client of its own, and none built in, the sign-in is left as it was.
    test::write_file(home / ".gmail-mcp" / "token.json", R"({"token":"at-1","refresh_token":"rt-1"})");
    restart();
    EXPECT_FALSE(fs::exists(home / ".gmail-mcp" / "gcp-oauth.keys.json"));
    EXPECT_GE(line_of("[google_oauth] gmail file migration failed: "), 0) << test::read_file(log_file);
}

std::string task_row(const std::string& id, const std::string& status, const std::string& created, const std::string& extra_cols = "",
                     const std::string& extra_vals = "") {
    return "INSERT INTO background_tasks (id, title, prompt, status, created_at, error_message, completed_at, result_text" + extra_cols +
           ") VALUES ('" + id + "', 't', 'p', '" + status + "', '" + created + "', '" +
           (status == "failed" ? "boom" : "") + "', " + (status == "completed" ? "'2026-03-01 10:00:00'" : "NULL") + ", 'r'" +
           extra_vals + ");";
}

TEST_F(Startup, TasksLeftRunningOrPendingFailAndTheRestLoadUnchanged) {
    std::string sql;
    sql += task_row("t-running", "running", "2026-03-14 10:00:06");
    sql += task_row("t-pending", "pending", "2026-03-14 10:00:05", ", branch_name, worktree_path", ", 'feature/x', '/work/wt/x'");
    sql += task_row("t-empty-branch", "running", "2026-03-14 10:00:04", ", branch_name, worktree_path", ", '', '/work/wt/y'");
    sql += task_row("t-completed", "completed", "2026-03-14 10:00:03");
    sql += task_row("t-cancelled", "cancelled", "2026-03-14 10:00:02");
    sql += task_row("t-failed", "failed", "2026-03-14 10:00:01");
    for (int i = 0; i < 44; ++i) sql += task_row(fmt::format("t-filler-{:02}", i), "completed", fmt::format("2026-03-13 09:00:{:02}", i));
    // The 51st newest: beyond the live list, yet it must not stay "running" for ever.
    sql += task_row("t-old", "running", "2026-01-01 00:00:00", ", branch_name, worktree_path", ", 'qir/task-old', '/w/old'");
    prepare_db(sql);

    shell::App& app = start();

    struct Case {
        std::string id, status, error;
    } cases[] = {
        {"t-running", "failed", "App restarted during execution"},
        {"t-pending", "failed", "App restarted during execution. Work may remain on branch feature/x (worktree: /work/wt/x)"},
        {"t-empty-branch", "failed", "App restarted during execution"},
        {"t-completed", "completed", ""},
        {"t-cancelled", "cancelled", ""},
        {"t-failed", "failed", "boom"},
    };
    auto manager = tasks::task_manager_state(app);
    ASSERT_TRUE(manager);
    auto db_state = db::try_db_state(app);
    auto conn = db_state->lock();
    std::lock_guard guard(manager->tasks_lock);
    EXPECT_EQ(manager->tasks.size(), 50u);
    EXPECT_FALSE(manager->tasks.contains("t-old"));
    EXPECT_EQ(query_text(conn, "SELECT status FROM background_tasks WHERE id = 't-old'"), "failed");
    EXPECT_EQ(query_text(conn, "SELECT error_message FROM background_tasks WHERE id = 't-old'"),
              "App restarted during execution. Work may remain on branch qir/task-old (worktree: /w/old)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(manager->tasks.contains(c.id));
        const auto& live = manager->tasks.at(c.id);
        EXPECT_EQ(live.status, c.status);
        EXPECT_EQ(live.error_message, c.error);
        EXPECT_EQ(query_text(conn, "SELECT status FROM background_tasks WHERE id = '" + c.id + "'"), c.status);
        EXPECT_EQ(query_text(conn, "SELECT error_message FROM background_tasks WHERE id = '" + c.id + "'"), c.error);
        bool recovered = c.error.starts_with("App restarted");
        EXPECT_EQ(live.completed_at.has_value(), recovered || c.status == "completed");
        if (recovered) {
            EXPECT_EQ(query_text(conn, "SELECT progress FROM background_tasks WHERE id = '" + c.id + "'"), "100");
            EXPECT_TRUE(query_text(conn, "SELECT completed_at FROM background_tasks WHERE id = '" + c.id + "'"));
        }
    }
    EXPECT_EQ(query_text(conn, "SELECT completed_at FROM background_tasks WHERE id = 't-completed'"), "2026-03-01 10:00:00");
    EXPECT_EQ(query_text(conn, "SELECT progress FROM background_tasks WHERE id = 't-cancelled'"), "0");
}

TEST_F(Startup, SavedPlansAreRestoredAndBrokenOnesSkipped) {
    planner::Plan plan{.id = "plan-1", .title = "Ship", .goal = "Ship it", .status = "active",
                       .steps = {{.id = "s1", .title = "Build", .description = "d", .status = "done", .result = "ok"}},
                       .created_at = "2026-03-10T00:00:00Z"};
    std::string json = planner::plan_to_json(plan);
    prepare_db("INSERT INTO plans (conversation_id, plan_json, updated_at) VALUES ('conv-1', '" + json + "', 'x');"
               "INSERT INTO plans (conversation_id, plan_json, updated_at) VALUES ('conv-2', 'not json', 'x');"
               "INSERT INTO plans (conversation_id, plan_json, updated_at) VALUES ('conv-3', '{}', 'x');");
    shell::App& app = start();
    auto state = planner::planner_state(app);
    ASSERT_TRUE(state);
    std::lock_guard guard(state->plans_lock);
    ASSERT_EQ(state->plans.size(), 1u);
    ASSERT_TRUE(state->plans.contains("conv-1"));
    EXPECT_EQ(planner::plan_to_json(state->plans.at("conv-1")), json);
}

TEST_F(Startup, MonthlyBudgetCapAndRollOver) {
    struct Case {
        nlohmann::json settings;
        std::optional<double> cap;
        double spent;
        std::string stored_spent, stored_month;
    } cases[] = {
        {{{"monthly_budget_cap_usd", "0"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", "-5"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", "abc"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", " 12.5 "}}, 12.5, 0, "0", TEST_MONTH},
        {{{"monthly_budget_cap_usd", "+3"}}, 3.0, 0, "0", TEST_MONTH},
        // No month recorded, or an older one: the month starts from nothing.
        {{{"budget_spent_usd", "7"}}, std::nullopt, 0, "0", TEST_MONTH},
        {{{"budget_spent_usd", "7"}, {"budget_spent_month", "2026-02"}}, std::nullopt, 0, "0", TEST_MONTH},
        // Within the month the stored amount stays, as stored.
        {{{"budget_spent_usd", " 4.25 "}, {"budget_spent_month", TEST_MONTH}}, std::nullopt, 4.25, " 4.25 ", TEST_MONTH},
        {{{"budget_spent_usd", "x"}, {"budget_spent_month", TEST_MONTH}}, std::nullopt, 0, "x", TEST_MONTH},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        data = dir.path() / fmt::format("data-{}", n++);
        fs::create_directories(data);
        write_settings(c.settings);
        shell::App& app = start();
        auto budget = cost::budget_state(app);
        ASSERT_TRUE(budget);
        EXPECT_EQ(budget->cap(), c.cap);
        EXPECT_DOUBLE_EQ(budget->spent(), c.spent);
        EXPECT_EQ(settings::get_string(app, "budget_spent_usd"), c.stored_spent);
        EXPECT_EQ(settings::get_string(app, "budget_spent_month"), c.stored_month);
        stop();
    }
}

TEST_F(Startup, ScreenAwarenessSettingsAreApplied) {
    struct Case {
        nlohmann::json settings;
        bool enabled;
        std::uint64_t interval;
    } cases[] = {
        {{{"screen_awareness_interval", "3"}}, false, 5},
        {{{"screen_awareness_interval", "600"}}, false, 60},
        {{{"screen_awareness_interval", "+20"}}, false, 20},
        {{{"screen_awareness_interval", "-20"}}, false, 15},
        {{{"screen_awareness_interval", "+"}}, false, 15},
        {{{"screen_awareness_interval", "20s"}}, false, 15},
        {{{"screen_awareness_interval", "99999999999999999999999"}}, false, 15},
        {{{"screen_awareness_enabled", "true"}}, true, 15},
        {{{"screen_awareness_enabled", "TRUE"}, {"screen_awareness_interval", "30"}}, false, 30},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        data = dir.path() / fmt::format("data-{}", n++);
        fs::create_directories(data);
        write_settings(c.settings);
        shell::App& app = start();
        auto state = screen_awareness::screen_awareness_state(app);
        ASSERT_TRUE(state);
        std::lock_guard guard(state->lock);
        EXPECT_EQ(state->enabled, c.enabled);
        EXPECT_EQ(state->interval_secs, c.interval);
        stop();
    }
}

TEST_F(Startup, DeviceIdIsKeptAcrossStartsAndRenewedWhenItsFileIsDeleted) {
    static const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto stored_id = [&] { return nlohmann::json::parse(test::read_file(data / "qir-settings.json")).at("device_id").get<std::string>(); };

    start();
    std::string first = stored_id();
    EXPECT_TRUE(std::regex_match(first, UUID_V4)) << first;
    auto context = telemetry::context();
    EXPECT_EQ(context.device_id, first);
    EXPECT_EQ(context.os_name, "linux");
    EXPECT_EQ(context.app_version, std::string(QIR_VERSION));

    restart();
    EXPECT_EQ(stored_id(), first);
    EXPECT_EQ(telemetry::context().device_id, first);

    stop();
    fs::remove(data / "qir-settings.json");
    start();
    std::string renewed = stored_id();
    EXPECT_NE(renewed, first);
    EXPECT_TRUE(std::regex_match(renewed, UUID_V4)) << renewed;
    EXPECT_EQ(telemetry::context().device_id, renewed);
}

TEST_F(Startup, ASecondStartSeedsNoPackAgain) {
    start();
    ASSERT_EQ(count_lines("Seeded 3 bundled QIR Packs"), 1) << test::read_file(log_file);
    fs::path packs = data / "skill-packs";
    std::vector<fs::path> installed;
    for (const auto& entry : fs::directory_iterator(packs))
        if (fs::exists(entry.path() / "manifest.json")) installed.push_back(entry.path());
    ASSERT_EQ(installed.size(), 3u);
    // A user's edit of an installed pack survives the next start.
    test::write_file(installed.front() / "index.md", "edited by the user");

    restart();
    EXPECT_EQ(count_lines("Seeded "), 1) << "nothing seeded the second time";
    EXPECT_EQ(count_lines("[pack-index] indexed 3 packs in "), 2);
    EXPECT_EQ(test::read_file(installed.front() / "index.md"), "edited by the user");
}

TEST_F(Startup, OldRowsOfSamplesHistoryAndInteractionsAreTrimmed) {
    prepare_db(
        "INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name) VALUES (datetime('now', '-31 days'), 1, 1, 'old');"
        "INSERT INTO activity_samples (timestamp, day_of_week, hour, app_name) VALUES (datetime('now', '-29 days'), 1, 1, 'new');"
        "INSERT INTO monitor_history (id, platform, timestamp) VALUES ('old', 'p', datetime('now', '-91 days'));"
        "INSERT INTO monitor_history (id, platform, timestamp) VALUES ('new', 'p', datetime('now', '-89 days'));"
        "INSERT INTO interaction_log (timestamp, interaction_type, day_of_week, hour, entity_name) VALUES (datetime('now', '-91 days'), 'x', 1, 1, 'old');"
        "INSERT INTO interaction_log (timestamp, interaction_type, day_of_week, hour, entity_name) VALUES (datetime('now', '-89 days'), 'x', 1, 1, 'new');");
    shell::App& app = start();
    auto conn = db::try_db_state(app)->lock();
    EXPECT_EQ(query_text(conn, "SELECT group_concat(app_name) FROM activity_samples"), "new");
    EXPECT_EQ(query_text(conn, "SELECT group_concat(id) FROM monitor_history"), "new");
    EXPECT_EQ(query_text(conn, "SELECT group_concat(entity_name) FROM interaction_log"), "new");
}

// Temporary files live in the private per-user folder; the clean-ups look only there and
// never follow a link.
TEST_F(Startup, TemporaryFilesAreCleanedInThePrivateFolderWithoutFollowingLinks) {
    auto private_dir = shell::private_temp_dir(data);
    ASSERT_TRUE(private_dir) << private_dir.error();
    EXPECT_EQ(*private_dir, runtime / "qir-desktop");
    fs::path outside = dir.path() / "outside";
    fs::create_directories(outside / "keep");
    test::write_file(outside / "keep" / "precious.txt", "x");
    test::write_file(outside / "target.png", "x");

    fs::path p = *private_dir;
    fs::create_directories(p / "qir-attach-old" / "sub");
    test::write_file(p / "qir-attach-old" / "sub" / "a.txt", "a");
    fs::create_symlink(outside / "keep", p / "qir-attach-old" / "link-out");
    fs::create_directories(p / "qir-attach-new");
    fs::create_symlink(outside / "keep", p / "qir-attach-link");
    test::write_file(p / "qir_screen_1.png", "s");
    fs::create_symlink(outside / "target.png", p / "qir_screen_link.png");
    fs::create_directories(p / "qir_screen_folder");
    test::write_file(p / "qir_permission_test.png", "t");
    test::write_file(p / "unrelated.txt", "u");
    set_mtime(p / "qir-attach-old", test_now() - 25h);
    set_mtime(p / "qir-attach-new", test_now() - 23h);
    set_mtime(p / "qir-attach-link", test_now() - 25h);

    start();

    // The attachment clean-up runs on a thread of its own that nobody waits for.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((fs::exists(fs::symlink_status(p / "qir-attach-old")) || fs::exists(fs::symlink_status(p / "qir-attach-link"))) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir-attach-old")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir-attach-link")));
    EXPECT_TRUE(fs::exists(p / "qir-attach-new"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir_screen_1.png")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p / "qir_screen_link.png")));
    EXPECT_FALSE(fs::exists(p / "qir_permission_test.png"));
    EXPECT_TRUE(fs::is_directory(p / "qir_screen_folder")) << "removed as files only";
    EXPECT_TRUE(fs::exists(p / "unrelated.txt"));
    EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt")) << "links are removed, never followed";
    EXPECT_TRUE(fs::exists(outside / "target.png"));
}

// Saves write a hidden sibling and rename it over the file; a process killed in between
// leaves the sibling, a whole copy of the file. The next start removes them, and nothing else.
TEST_F(Startup, CopiesLeftByInterruptedSavesAreRemovedAtStart) {
    fs::path outside = dir.path() / "outside.json";
    test::write_file(outside, "kept");
    for (const char* name : {".settings.json.tmp-Ab12Cd", ".chats.json.tmp-x9Y8z7", ".qir-settings.json.tmp-000000"})
        test::write_file(data / name, std::string(300000, 'c'));
    fs::create_symlink(outside, data / ".qa-issues.json.tmp-LnK123");
    const char* kept[] = {".settings.json.tmp-short", "settings.json.tmp-Ab12Cd", ".settings.json.tmp-Ab12C!", "notes.txt"};
    for (const char* name : kept) test::write_file(data / name, "k");
    fs::create_directories(data / ".chats.json.tmp-Folder");
    fs::create_directories(data / "sub");
    test::write_file(data / "sub" / ".settings.json.tmp-Ab12Cd", "k");

    start();

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data))
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".chats.json.tmp-Folder", ".settings.json.tmp-Ab12C!", ".settings.json.tmp-short",
                                              "settings.json.tmp-Ab12Cd"}));
    for (const char* name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
    EXPECT_TRUE(fs::exists(data / "sub" / ".settings.json.tmp-Ab12Cd")) << "only the data folder itself";
    EXPECT_EQ(test::read_file(outside), "kept") << "a link goes, never its target";
    EXPECT_EQ(count_lines("[startup] removed 4 temporary files left by an interrupted save"), 1);
}

TEST(StartupPrivateTemp, FallsBackToTheDataFolderAndRefusesAForeignOrLinkedFolder) {
    test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path open_runtime = dir.path() / "run-open";
    ASSERT_EQ(::mkdir(open_runtime.c_str(), 0755), 0);
    ::chmod(open_runtime.c_str(), 0755);
    {
        // A runtime folder that others may enter is not used.
        EnvOverride env("XDG_RUNTIME_DIR", open_runtime.string());
        auto folder = shell::private_temp_dir(data);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, data / "tmp");
        struct stat info {};
        ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    {
        EnvOverride env("XDG_RUNTIME_DIR", "relative/run");
        auto folder = shell::private_temp_dir(data);
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, data / "tmp");
    }
    // An existing folder with a wider mode is narrowed; a link in its place is refused.
    fs::path wide = dir.path() / "wide";
    ASSERT_EQ(::mkdir(wide.c_str(), 0777), 0);
    ::chmod(wide.c_str(), 0777);
    ASSERT_TRUE(shell::ensure_private_dir(wide));
    struct stat info {};
    ASSERT_EQ(::lstat(wide.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    fs::create_symlink(wide, dir.path() / "linked");
    EXPECT_FALSE(shell::ensure_private_dir(dir.path() / "linked"));
}

TEST(StartupRegistry, TryManageKeepsTheFirstObject) {
    shell::StateRegistry registry;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    EXPECT_EQ(registry.try_manage(first), first);
    EXPECT_EQ(registry.try_manage(second), first);
    EXPECT_EQ(*registry.try_get<int>(), 1);
    EXPECT_EQ(registry.registration_order(), std::vector<std::string>{"int"});
}

TEST(StartupRegistryDeathTest, ManageTwiceStopsTheProcess) {
    EXPECT_DEATH(
        {
            shell::StateRegistry registry;
            registry.manage(std::make_shared<int>(1));
            registry.manage(std::make_shared<int>(2));
        },
        "state for type 'int' is already being managed");
}

// ---- the exit request ----

// A child in a process group of its own, as pipeline runners start them.
pid_t spawn_sleeper() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    char arg0[] = "sleep";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

bool still_running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits for the child and answers the signal that ended it (0: it was not ended by one).
int ending_signal(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Whether the handler left the child alone, without racing a SIGKILL still in flight: the
// first fatal signal sent decides how a process ends, so a child that ends by the test's own
// SIGTERM was never sent SIGKILL before it.
bool was_left_alone(pid_t pid) {
    ::kill(pid, SIGTERM);
    return ending_signal(pid) == SIGTERM;
}

class StartupExit : public ::testing::Test {
protected:
    void SetUp() override { app.attach_ui(shell::make_headless_ui()); }
    void TearDown() override {
        for (pid_t pid : children)
            if (still_running(pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
    }
    pid_t child() {
        pid_t pid = spawn_sleeper();
        EXPECT_GT(pid, 0);
        children.push_back(pid);
        return pid;
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::vector<pid_t> children;
};

TEST_F(StartupExit, PipelineGroupsAreKilledOnTheExitRequestOnly) {
    pid_t earlier = child();
    kestrum_verbs::lock_child_groups()->insert(earlier);
    app::on_run_event(app, shell::RunEvent::Exit);
    EXPECT_TRUE(was_left_alone(earlier)) << "the exit event only flushes the chats";
    kestrum_verbs::lock_child_groups()->erase(earlier);

    pid_t job = child();
    kestrum_verbs::lock_child_groups()->insert(job);
    app::on_run_event(app, shell::RunEvent::ExitRequested);
    EXPECT_EQ(ending_signal(job), SIGKILL);
    EXPECT_TRUE(kestrum_verbs::lock_child_groups()->contains(job)) << "the set is left to its runners";
    kestrum_verbs::lock_child_groups()->erase(job);
}

TEST_F(StartupExit, McpChildrenAreKilledOnlyWhenTheLockIsFree) {
    auto state = app.state().manage(std::make_shared<mcp::McpState>());
    // A stdio server's process as the launch starts it: its own group, killed on drop.
    auto serve = [&]() -> shim_launch::Child& {
        auto launch = shim_launch::LaunchCommand::direct("sleep");
        launch.arg("30").env("PATH", "/usr/bin:/bin").kill_on_drop(true);
        auto child = shim_launch::spawn(launch);
        EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
        mcp::LiveMcpServer server;
        server.id = "s1";
        server.connection.reset(new mcp::McpConnection());
        server.connection->transport.emplace<mcp::StdioConnection>().child = std::move(*child);
        state->servers["s1"] = std::move(server);
        return std::get<mcp::StdioConnection>(state->servers["s1"].connection->transport).child;
    };
    auto ending_signal_of = [](shim_launch::Child& child) {
        int status = child.wait();
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    };

    // Another task holds the lock (a tool call in progress): the children are left alone.
    shim_launch::Child& busy = serve();
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard guard(state->lock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    app::on_run_event(app, shell::RunEvent::ExitRequested);
    release.set_value();
    holder.join();
    ::kill(busy.pid(), SIGTERM);
    EXPECT_EQ(ending_signal_of(busy), SIGTERM) << "the first fatal signal decides: no SIGKILL came before it";

    shim_launch::Child& server = serve();
    app::on_run_event(app, shell::RunEvent::ExitRequested);
    EXPECT_EQ(ending_signal_of(server), SIGKILL);
}

}  // namespace
}  // namespace qir
