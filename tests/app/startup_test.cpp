// The start-up step run in-process on a prepared data folder: a headless shell, an in-memory
// vault so that the real encrypted database opens, and a manual clock so that no loop fires.
#include "app/app.hpp"

#include "account/telemetry.hpp"
#include "app/setup.hpp"
#include "conversation/planner.hpp"
#include "core/log.hpp"
#include "desktop/screen_awareness.hpp"
#include "engines/hosted/cost.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/shim_launch.hpp"
#include "phone/e2e_sessions.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "shell/private_temp.hpp"
#include "shell/ui_headless.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync.hpp"
#include "update/app_update.hpp"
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

// 2026-03-15T12:00:00Z.
rt::WallTime test_now() { return rt::WallTime{} + std::chrono::seconds(1773576000); }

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
    std::optional<test::EnvOverride> home_env, runtime_env;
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
    EXPECT_EQ(*speaker->voiceprint.lock(), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_FALSE(*speaker->extractor.lock()) << "no model file is present";
    EXPECT_FLOAT_EQ(speaker->threshold, 0.65f);
    auto replay = e2e_sessions::e2e_replay_state(app);
    ASSERT_TRUE(replay);
    EXPECT_TRUE(replay->lock()->replay.sessions.empty());
    EXPECT_EQ(replay->lock()->path, data / "e2e_replay.json");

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
    EXPECT_EQ(telemetry::context().app_version, std::string(QIR_VERSION)) << "the last steps ran too";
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

// The stores in folders of their own leave such copies too: theirs go, by each store's own
// pattern, and nothing else. A pack's leftover in "context" would otherwise be read as one of
// its context files.
TEST_F(Startup, CopiesLeftInTheStoresOwnFoldersAreRemovedAtStart) {
    const fs::path automations = data / "custom-automations";
    const fs::path voice = data / "voice-profile";
    const fs::path pack = data / "skill-packs" / "mine";
    const fs::path gone[] = {automations / ".cust-7.json.tmp-Qw12Er", automations / ".cust-8.json.tmp-000001",
                             voice / ".voiceprint.json.tmp-Zz99Yy", pack / "manifest.json.tmp-0a1b2c3d4e5f",
                             pack / "procedures" / "p.json.tmp-00112233aabb", pack / "context" / "notes.md.tmp-ffeeddccbbaa"};
    for (const fs::path& file : gone) test::write_file(file, "{");
    const fs::path kept[] = {automations / "cust-7.json", automations / "cust-7.json.tmp-Qw12Er", voice / "voiceprint.json",
                             data / "skill-packs" / ".manifest.json.tmp-Ab12Cd", pack / "context" / "notes.md",
                             pack / "context" / "notes.md.tmp-FFEEDDCCBBAA", pack / "context" / "notes.md.tmp-short",
                             pack / "deeper" / "x.md.tmp-ffeeddccbbaa"};
    for (const fs::path& file : kept) test::write_file(file, "k");

    start();

    for (const fs::path& file : gone) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(count_lines("[startup] removed 6 temporary files left by an interrupted save"), 1);
}

TEST(StartupPrivateTemp, FallsBackToTheDataFolderAndRefusesAForeignOrLinkedFolder) {
    test::TempDir dir;
    fs::path data = dir.path() / "data";
    fs::path open_runtime = dir.path() / "run-open";
    ASSERT_EQ(::mkdir(open_runtime.c_str(), 0755), 0);
    ::chmod(open_runtime.c_str(), 0755);
    {
        // A runtime folder that others may enter is not used.
        test::EnvOverride env("XDG_RUNTIME_DIR", open_runtime.string());
        auto folder = shell::private_temp_dir(data);
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(*folder, data / "tmp");
        struct stat info {};
        ASSERT_EQ(::lstat(folder->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    {
        test::EnvOverride env("XDG_RUNTIME_DIR", "relative/run");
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
    kestrum::pipeline::lock_child_groups()->insert(earlier);
    app::on_run_event(app, shell::RunEvent::Exit);
    EXPECT_TRUE(was_left_alone(earlier)) << "the exit event only flushes the chats";
    kestrum::pipeline::lock_child_groups()->erase(earlier);

    pid_t job = child();
    kestrum::pipeline::lock_child_groups()->insert(job);
    app::on_run_event(app, shell::RunEvent::ExitRequested);
    EXPECT_EQ(ending_signal(job), SIGKILL);
    EXPECT_TRUE(kestrum::pipeline::lock_child_groups()->contains(job)) << "the set is left to its runners";
    kestrum::pipeline::lock_child_groups()->erase(job);
}

TEST_F(StartupExit, McpChildrenAreKilledOnlyWhenNoCallHoldsTheirServer) {
    auto state = app.state().manage(std::make_shared<mcp::McpState>());
    // A stdio server's process as the launch starts it: its own group, killed on drop.
    auto serve = [&](const std::string& id) -> shim_launch::Child& {
        auto launch = shim_launch::LaunchCommand::direct("sleep");
        launch.arg("30").env("PATH", "/usr/bin:/bin").kill_on_drop(true);
        auto child = shim_launch::spawn(launch);
        EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
        mcp::LiveMcpServer server;
        server.id = id;
        server.connection.reset(new mcp::McpConnection());
        server.connection->transport.emplace<mcp::StdioConnection>().child = std::move(*child);
        (void)mcp::insert_live_server(*state, id, std::move(server));  // a new id: nothing replaced
        // The map keeps the server, so its child outlives the hold.
        return *mcp::with_live_server(*state, id, [](mcp::LiveMcpServer* live) {
            return &std::get<mcp::StdioConnection>(live->connection->transport).child;
        });
    };
    auto ending_signal_of = [](shim_launch::Child& child) {
        int status = child.wait();
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    };

    // A tool call is in progress on one server: its child is left alone, the other's is killed.
    shim_launch::Child& busy = serve("busy");
    shim_launch::Child& free = serve("free");
    std::promise<void> held, release;
    std::thread holder([&] {
        mcp::with_live_server(*state, "busy", [&](mcp::LiveMcpServer*) {
            held.set_value();
            release.get_future().wait();
        });
    });
    held.get_future().wait();
    app::on_run_event(app, shell::RunEvent::ExitRequested);
    EXPECT_FALSE(mcp::kill_children_if_free(*state)) << "one server was busy";
    release.set_value();
    holder.join();
    EXPECT_EQ(ending_signal_of(free), SIGKILL);
    ::kill(busy.pid(), SIGTERM);
    EXPECT_EQ(ending_signal_of(busy), SIGTERM) << "the first fatal signal decides: no SIGKILL came before it";

    shim_launch::Child& later = serve("later");
    app::on_run_event(app, shell::RunEvent::ExitRequested);
    EXPECT_EQ(ending_signal_of(later), SIGKILL);
}

}  // namespace
}  // namespace qir
