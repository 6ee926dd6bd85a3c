// The built-in tool executor: file tools stay inside the allowed folders, commands run in a
// group of their own that the time limit and a stopped turn kill, memories, plans, statistics,
// the platform tools' path rule, and the plain answer of tools not built yet.
#include "engines/tool_calls/cloud_llm_exec.hpp"

#include "conversation/planner.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/interaction_log.hpp"
#include "storage/settings.hpp"
#include "support/db_keys.hpp"
#include "support/proc_files.hpp"
#include "support/temp_dir.hpp"
#include "turns/chat_turn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qir::cloud_llm {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
namespace fs = std::filesystem;

class Executor : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::open_encrypted(dir.path() / "qir_cache.db", test::raw_db_key('e'));
        ASSERT_TRUE(conn) << conn.error().message;
        db::manage(app, std::move(*conn));
        app.state().manage(std::make_shared<planner::PlannerState>());
        fs::create_directories(work() / "src");
        fs::create_directories(outside());
        ASSERT_TRUE(settings::write_string(app, "workspace_path", work().string()));
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            events.emplace_back(e.name, json::parse(e.payload_json));
        });
    }
    fs::path work() const { return dir.path() / "work"; }
    fs::path outside() const { return dir.path() / "elsewhere"; }
    ToolRun run(const std::string& tool, const json& args) { return execute_tool(app, tool, args, "conv-exec"); }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::mutex lock;
    std::vector<std::pair<std::string, json>> events;
};

// Gone, or a zombie waiting for whoever inherited it to reap it.
bool ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        auto state = test::proc_state(pid);
        if (!state || *state == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

TEST_F(Executor, FileToolsStayInsideTheAllowedFolders) {
    put(work() / "src" / "main.c", "int main;");
    put(outside() / "secret.txt", "top secret");
    fs::create_symlink(outside(), work() / "link");

    struct Case {
        const char* what;
        std::string tool;
        json args;
        ToolRun::Kind kind;
        std::string text;  // expected start of the text
    };
    const Case cases[] = {
        {"read inside", "qir_read_file", {{"path", (work() / "src" / "main.c").string()}}, ToolRun::Kind::Done, "int main;"},
        {"relative to the workspace", "qir_read_file", {{"path", "src/main.c"}}, ToolRun::Kind::Done, "int main;"},
        {"read outside", "qir_read_file", {{"path", (outside() / "secret.txt").string()}}, ToolRun::Kind::Failed, "Access denied: '"},
        {"dot-dot out", "qir_read_file", {{"path", (work() / ".." / "elsewhere" / "secret.txt").string()}}, ToolRun::Kind::Failed, "Access denied: '"},
        {"through a link", "qir_read_file", {{"path", (work() / "link" / "secret.txt").string()}}, ToolRun::Kind::Failed, "Access denied: '"},
        {"write outside", "qir_write_file", {{"path", (outside() / "new.txt").string()}, {"content", "x"}}, ToolRun::Kind::Failed, "Access denied: '"},
        {"list outside", "qir_list_directory", {{"path", outside().string()}}, ToolRun::Kind::Failed, "Access denied: '"},
        {"empty path", "qir_read_file", {{"path", "  "}}, ToolRun::Kind::Failed, "path is required"},
        {"a folder is no file", "qir_read_file", {{"path", (work() / "src").string()}}, ToolRun::Kind::Failed, "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolRun result = run(c.tool, c.args);
        EXPECT_EQ(result.kind, c.kind) << result.text;
        EXPECT_TRUE(result.text.starts_with(c.text)) << result.text;
    }
    EXPECT_FALSE(fs::exists(outside() / "new.txt"));

    ToolRun written = run("qir_write_file", {{"path", (work() / "deep" / "er" / "file.txt").string()}, {"content", "abc"}});
    ASSERT_EQ(written.kind, ToolRun::Kind::Done) << written.text;
    std::ifstream in(work() / "deep" / "er" / "file.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");

    ToolRun listed = run("qir_list_directory", {{"path", work().string()}});
    ASSERT_EQ(listed.kind, ToolRun::Kind::Done) << listed.text;
    EXPECT_EQ(listed.text, "deep/\nlink/\nsrc/\n");
}

TEST_F(Executor, CallsOutsideTheSchemaAndUnknownNames) {
    ToolRun refused = run("qir_write_file", {{"path", "a.txt"}});
    EXPECT_EQ(refused.kind, ToolRun::Kind::Done);
    EXPECT_TRUE(refused.text.starts_with("`qir_write_file` was not run and no approval was asked")) << refused.text;
    EXPECT_FALSE(fs::exists(work() / "a.txt"));

    EXPECT_EQ(run("no_such_tool", json::object()).kind, ToolRun::Kind::NotHandled);
    // A catalogue tool whose subsystem is not part of this build says so plainly.
    ToolRun later = run("torvan_api_schema", {{"filter", "posts"}});
    EXPECT_EQ(later.kind, ToolRun::Kind::Done);
    EXPECT_EQ(later.text, "torvan_api_schema is not available yet.");
}

TEST(PlatformToolPaths, OnlyPlainPathsOfTheApiPass) {
    const std::pair<const char*, bool> cases[] = {
        {"/api/", true},
        {"/api/subscribers/", true},
        {"api/social/posts/abc-1/schedule/", true},
        {"https://evil.example/api/", false},
        {"//evil.example/api/", false},
        {"/api/../admin/", false},
        {"/api/@evil.example", false},
        {"/api/#frag", false},
        {"/api\\..\\x", false},
        {"/api/\nHost: x", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& [path, passes] : cases) EXPECT_EQ(!platform_path_refusal(path), passes) << path;
    EXPECT_TRUE(platform_path_refusal("//x")->starts_with("Not sent:"));
}

TEST_F(Executor, PlatformToolsRefuseAPathThatLeavesTheApiBeforeAnythingElse) {
    ToolRun refused = run("torvan_read", {{"path", "https://evil.example/steal"}});
    EXPECT_EQ(refused.kind, ToolRun::Kind::Failed);
    EXPECT_THAT(refused.text, HasSubstr("is not a path of the Torvan API"));
}

TEST_F(Executor, CommandsRunInTheWorkspaceAndReportTheirExit) {
    ToolRun ok = run("qir_run_command", {{"command", "pwd; echo out; echo err 1>&2"}});
    ASSERT_EQ(ok.kind, ToolRun::Kind::Done) << ok.text;
    EXPECT_EQ(ok.text, "Exit code: 0\n" + fs::canonical(work()).string() + "\nout\nerr\n");

    ToolRun failing = run("qir_run_command", {{"command", "exit 3"}, {"cwd", "src"}});
    EXPECT_EQ(failing.kind, ToolRun::Kind::Failed);
    EXPECT_TRUE(failing.text.starts_with("Exit code: 3")) << failing.text;

    ToolRun outside_cwd = run("qir_run_command", {{"command", "true"}, {"cwd", outside().string()}});
    EXPECT_EQ(outside_cwd.kind, ToolRun::Kind::Failed);
    EXPECT_TRUE(outside_cwd.text.starts_with("Access denied")) << outside_cwd.text;

    CommandOutcome big = run_shell_command("head -c 300000 /dev/zero | tr '\\0' a", work().string(), std::chrono::seconds(60));
    EXPECT_TRUE(big.truncated);
    EXPECT_EQ(big.output.size(), COMMAND_OUTPUT_MAX);
    EXPECT_EQ(big.exit_status, 0);
}

TEST_F(Executor, TheTimeLimitKillsTheWholeGroup) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    fs::path pid_file = work() / "child.pid";
    std::promise<CommandOutcome> done;
    std::thread running([&] {
        // A grandchild in the background keeps the output pipe open: only killing the group ends it.
        done.set_value(run_shell_command("sleep 300 & echo $! > child.pid; echo started; wait", work().string(), std::chrono::seconds(120)));
    });
    auto result = done.get_future();
    for (int i = 0; i < 200 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "nothing ends it before the limit";
    clock->advance(std::chrono::seconds(121));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    running.join();
    rt::set_clock(nullptr);
    CommandOutcome outcome = result.get();
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_FALSE(outcome.exit_status);
    EXPECT_EQ(outcome.output, "started\n");
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ended(grandchild)) << "the background child was killed with its group";
}

TEST_F(Executor, AProcessThatLeftTheGroupHoldsTheCallOnlyForTheGrace) {
    // setsid takes the sleep out of the group, so killing the group leaves it holding the
    // inherited output pipe: the call ends the grace period after the kill, not when it exits.
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    fs::path pid_file = work() / "daemon.pid";
    std::promise<CommandOutcome> done;
    std::thread running([&] {
        done.set_value(run_shell_command("echo $$ > shell.pid; setsid sleep 600 & echo $! > daemon.pid; echo started; wait",
                                         work().string(), std::chrono::seconds(120)));
    });
    auto result = done.get_future();
    auto read_pid = [](const fs::path& file) {
        pid_t pid = 0;
        for (int i = 0; i < 500 && pid <= 0; ++i) {
            std::ifstream in(file);
            in >> pid;
            if (pid <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pid;
    };
    pid_t daemon = read_pid(pid_file);
    pid_t shell = read_pid(work() / "shell.pid");
    ASSERT_GT(daemon, 0);
    ASSERT_GT(shell, 0);
    // setsid leaves the group before it runs sleep: until then a kill of the group takes it too.
    auto runs_sleep = [&] {
        const std::string cmdline = test::proc_file(daemon, "cmdline");
        return cmdline.substr(0, cmdline.find('\0')) == "sleep";
    };
    for (int i = 0; i < 500 && !runs_sleep(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(runs_sleep()) << "the detached sleep never started";
    clock->advance(std::chrono::seconds(121));
    EXPECT_TRUE(ended(shell)) << "the limit killed the group";
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "output is still read during the grace";
    clock->advance(COMMAND_KILL_GRACE);
    std::future_status status = result.wait_for(std::chrono::seconds(10));
    ::kill(daemon, SIGKILL);
    running.join();
    rt::set_clock(nullptr);
    ASSERT_EQ(status, std::future_status::ready) << "the detached process held the call";
    CommandOutcome outcome = result.get();
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.output, "started\n");
}

TEST_F(Executor, StoppingTheTurnKillsTheCommand) {
    // The command is registered under the turn as soon as it is spawned, before its shell has
    // started: once the shell has written the marker, a stop finds it.
    const fs::path marker = dir.path() / "begun";
    std::promise<ToolRun> done;
    std::thread running([&] {
        done.set_value(*chat_turn::run_turn("conv-stop", std::string("turn-stop-cmd"), chat_turn::TurnKind::Hosted, [&](std::stop_token) -> Result<ToolRun> {
            return execute_tool(app, "qir_run_command", {{"command", "echo begun > '" + marker.string() + "'; sleep 300"}}, "conv-stop");
        }));
    });
    auto result = done.get_future();
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(marker)) << "the command never started";
    chat_turn::StopOutcome stopped = chat_turn::stop_turn("conv-stop", std::string("turn-stop-cmd"));
    EXPECT_EQ(stopped.stopped_tools, std::vector<std::string>{"qir_run_command"});
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    running.join();
    ToolRun run = result.get();
    EXPECT_EQ(run.kind, ToolRun::Kind::Failed);
    EXPECT_TRUE(run.text.starts_with("Stopped: the turn was stopped")) << run.text;
}

TEST_F(Executor, MemoriesPlansAndStatistics) {
    EXPECT_EQ(run("qir_remember", {{"content", "Prefers tea over coffee"}, {"kind", "preference"}}).kind, ToolRun::Kind::Done);
    EXPECT_EQ(run("qir_remember", {{"content", "Invoices go out on the 1st"}}).kind, ToolRun::Kind::Done);
    ToolRun credential = run("qir_remember", {{"content", "api_key: sk-live-abcdefghijklmnop"}});
    EXPECT_EQ(credential.kind, ToolRun::Kind::Failed) << "credentials never become memories";

    ToolRun found = run("qir_recall", {{"query", "TEA"}});
    ASSERT_EQ(found.kind, ToolRun::Kind::Done);
    EXPECT_THAT(found.text, HasSubstr("[preference] Prefers tea over coffee"));
    EXPECT_THAT(found.text, ::testing::Not(HasSubstr("Invoices")));
    EXPECT_THAT(run("qir_recall", {{"query", "50%_off"}}).text, HasSubstr("No memories match"));

    ToolRun created = run("qir_create_plan", {{"title", "Launch"}, {"goal", "Ship it"},
                                              {"steps", {{{"title", "Draft"}, {"description", "Write"}}, {{"title", "Send"}, {"description", "Mail"}}}}});
    ASSERT_EQ(created.kind, ToolRun::Kind::Done) << created.text;
    EXPECT_EQ(json::parse(created.text)["steps"][1]["id"], "step-2");
    EXPECT_EQ(run("qir_update_plan_step", {{"step_id", "step-1"}, {"status", "done"}}).kind, ToolRun::Kind::Done);
    ToolRun last = run("qir_update_plan_step", {{"step_id", "step-2"}, {"status", "skipped"}, {"result", "not needed"}});
    ASSERT_EQ(last.kind, ToolRun::Kind::Done);
    json plan = json::parse(last.text);
    EXPECT_EQ(plan["status"], "completed");
    EXPECT_EQ(plan["steps"][1]["result"], "not needed");
    EXPECT_EQ(run("qir_update_plan_step", {{"step_id", "step-9"}, {"status", "done"}}).kind, ToolRun::Kind::Failed);
    EXPECT_EQ(json::parse(run("qir_get_plan", json::object()).text), plan);
    {
        std::lock_guard guard(lock);
        auto updates = std::ranges::count(events, std::string("plan-updated"), &std::pair<std::string, json>::first);
        EXPECT_EQ(updates, 3);
        EXPECT_EQ(events.back().second["conversation_id"], "conv-exec");
    }

    interaction_log::log_interaction(app, "tool_call", "tool", "x", "x", json::object());
    interaction_log::log_interaction(app, "tool_call", "tool", "y", "y", json::object());
    interaction_log::log_interaction(app, "chat_completion", "conversation", "c", "c", json::object());
    ToolRun stats = run("qir_get_interaction_stats", json::object());
    ASSERT_EQ(stats.kind, ToolRun::Kind::Done) << stats.text;
    json object = json::parse(stats.text);
    EXPECT_EQ(object["total"], 3);
    EXPECT_EQ(object["days"], 7);
    EXPECT_EQ(object["by_type"], (json{{"tool_call", 2}, {"chat_completion", 1}}));
    EXPECT_EQ(object["by_hour"].size(), 24u);
    EXPECT_EQ(object["by_day_of_week"].size(), 7u);
    std::int64_t hours = 0;
    for (const json& n : object["by_hour"]) hours += n.get<std::int64_t>();
    EXPECT_EQ(hours, 3);
}

TEST(MemoryRecall, ArgumentsAreReadWithTheirDefaultsAndLimits) {
    struct Case {
        json args;
        std::string query;
        std::size_t limit;
    };
    const Case cases[] = {
        {json::object(), "", 8},
        {{{"query", "  invoices \n"}}, "invoices", 8},
        {{{"query", 5}}, "", 8},
        {{{"query", "q"}, {"limit", 5}}, "q", 5},
        {{{"query", "q"}, {"limit", 0}}, "q", 1},
        {{{"query", "q"}, {"limit", 30}}, "q", 25},
        {{{"query", "q"}, {"limit", -1}}, "q", 8},
        {{{"query", "q"}, {"limit", "7"}}, "q", 8},
        {{{"query", "q"}, {"limit", 2.5}}, "q", 8},
        {json::array(), "", 8},
    };
    for (const Case& c : cases) {
        auto args = recall_args(c.args);
        EXPECT_EQ(args.query, c.query) << c.args;
        EXPECT_EQ(args.limit, c.limit) << c.args;
    }
}

}  // namespace
}  // namespace qir::cloud_llm
