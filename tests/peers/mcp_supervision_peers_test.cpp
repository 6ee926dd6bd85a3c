// Server supervision and dashboard calls against real servers from npm (server-everything,
// server-filesystem) and the SDK-built scripted server, on the manual clock: the reconcile's
// cases one step after another, the health loop after a kill -9 (and a pass after one that leaves
// no program to start again), the stop command and its failure, the start-failure codes of
// real failures, a stored secret reaching its server, and dashboard calls approved, declined,
// malformed, overtaken by a reconcile, and made while another server is busy.
#include "mcp/mcp_supervision.hpp"

#include "account/site_scope.hpp"
#include "app/startup_tasks.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/mcp_dashboard.hpp"
#include "mcp/mcp_bundled.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_launch.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "tools/approval_actions.hpp"
#include "tools/approval_gate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <sys/wait.h>
#include <future>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

McpServerConfig launch_config(std::string id, std::string command, std::vector<std::string> args) {
    McpServerConfig config;
    config.id = std::move(id);
    config.transport = "stdio";
    config.command = std::move(command);
    config.args = std::move(args);
    return config;
}

json everything_entry(const std::string& id, json extra = json::object()) {
    json entry = {{"id", id}, {"name", id}, {"enabled", true}, {"command", "node"}, {"args", {test::everything_server().string(), "stdio"}}};
    entry.update(extra);
    return entry;
}

class Supervision : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        vault = test::install_memory_vault();
        rt::set_clock(clock);
        app.state().manage(queue);
        app.state().manage(state);
        fs::create_directories(served);
        m_listener = app.events().listen([this](const shell::Event& event) {
            {
                std::lock_guard guard(m_lock);
                if (event.name == SERVER_STATUS_EVENT) m_statuses.push_back(json::parse(event.payload_json));
                if (event.name == "approval-requested") m_requested.push_back(json::parse(event.payload_json)["id"]);
            }
            m_changed.notify_all();
        });
    }
    void TearDown() override {
        if (m_listener) app.events().unlisten(m_listener);
        test::stop_live_servers(*state);
        rt::set_clock(nullptr);
        test::install_memory_vault();
    }
    void configure(const json& servers) { ASSERT_TRUE(settings::write_string(app, "qir_settings", json{{"mcpServers", servers}}.dump())); }
    json files_entry(const std::string& id, const fs::path& folder) const {
        return {{"id", id}, {"name", id}, {"enabled", true}, {"command", "node"}, {"args", {test::filesystem_server().string(), folder.string()}}};
    }
    // The "mcp-server-status" events since the last call, as (id, status) pairs.
    std::vector<std::pair<std::string, std::string>> take_statuses() {
        std::lock_guard guard(m_lock);
        std::vector<std::pair<std::string, std::string>> out;
        for (const json& event : m_statuses) out.emplace_back(event["server_id"], event["status"]);
        m_statuses.clear();
        return out;
    }
    std::vector<json> take_status_events() {
        std::lock_guard guard(m_lock);
        return std::exchange(m_statuses, {});
    }
    std::map<std::string, ServerStatus> statuses() {
        std::map<std::string, ServerStatus> out;
        for (ServerStatus& status : server_statuses(app)) out.emplace(status.server_id, std::move(status));
        return out;
    }
    std::optional<std::string> next_request() {
        std::unique_lock guard(m_lock);
        if (!m_changed.wait_for(guard, 60s, [&] { return !m_requested.empty(); })) return std::nullopt;
        std::string id = m_requested.front();
        m_requested.erase(m_requested.begin());
        return id;
    }
    template <class T>
    T finish(std::future<T>& pending) {
        for (int i = 0; i < 4000 && pending.wait_for(5ms) != std::future_status::ready; ++i) {
            clock->advance(cloud_llm::APPROVAL_POLL);
            rt::settle();
        }
        return pending.get();
    }
    // An approval taken out of the queue without a result, as a phone approval is: the
    // dashboard call goes on to its re-check and runs the call itself.
    void approve_without_result(const std::string& id) {
        approval_gate::with_pending(*queue, [&](auto& pending) { EXPECT_TRUE(approval_gate::take_pending(pending, id)); });
    }
    pid_t child_of(const std::string& id) {
        return with_live_server(*state, id, [](LiveMcpServer* live) -> pid_t {
            if (!live || !live->connection) return -1;
            auto* stdio = std::get_if<StdioConnection>(&live->connection->transport);
            return stdio ? stdio->child.pid() : -1;
        });
    }

    std::shared_ptr<test::MemoryVaultState> vault;
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    test::TempDir dir;
    fs::path served = dir.path() / "served";
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
    std::shared_ptr<McpState> state = std::make_shared<McpState>();

private:
    std::mutex m_lock;  // guards the two lists
    std::condition_variable m_changed;
    std::vector<json> m_statuses;
    std::vector<std::string> m_requested;
    std::uint64_t m_listener = 0;
};

// Part of the settings changes at each step; each step is one reconcile.
TEST_F(Supervision, TheReconcileCasesOneAfterAnother) {
    // A packaged connector whose script this build has no pinned digest for.
    const json unpinned = {{"id", "unpinned"}, {"name", "Unpinned"}, {"enabled", true}, {"command", "node"}, {"args", {"__BUNDLED__/qir-unpinned.mjs"}}};
    const json files = files_entry("files", served);
    const json broken_files = {{"id", "files"}, {"name", "files"}, {"enabled", true}, {"command", "node"}, {"args", {"/nonexistent/qir/server.mjs"}}};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Step {
        std::string name;
        json servers;
        Pairs failures;  // (id, code) in order
        Pairs events;
        Pairs statuses;  // (id, status) of every configuration
    };
    const Step steps[] = {
        {"the first start", json::array({everything_entry("everything"), files}), {}, {{"everything", "running"}, {"files", "running"}},
         {{"everything", "running"}, {"files", "running"}}},
        {"nothing changed", json::array({everything_entry("everything"), files}), {}, {}, {{"everything", "running"}, {"files", "running"}}},
        {"a new server that cannot start", json::array({everything_entry("everything"), files, unpinned}), {{"unpinned", "broken_install"}},
         {{"unpinned", "error"}}, {{"everything", "running"}, {"files", "running"}, {"unpinned", "error"}}},
        {"a changed launch that fails keeps the old one", json::array({everything_entry("everything"), broken_files, unpinned}),
         {{"files", "broken_install"}, {"unpinned", "broken_install"}}, {{"unpinned", "error"}},
         {{"everything", "running"}, {"files", "running"}, {"unpinned", "error"}}},
        {"disabled servers stop and leave the catalogue", json::array({everything_entry("everything", {{"enabled", false}}), files}), {},
         {{"everything", "stopped"}}, {{"files", "running"}}},
    };
    for (const Step& step : steps) {
        configure(step.servers);
        std::vector<ServerFailure> failures = reconcile_servers(app);
        Pairs got_failures;
        for (const ServerFailure& failure : failures) got_failures.emplace_back(failure.server_id, failure.code);
        EXPECT_EQ(got_failures, step.failures) << step.name;
        EXPECT_EQ(take_statuses(), step.events) << step.name;
        Pairs got_statuses;
        for (const auto& [id, status] : statuses()) got_statuses.emplace_back(id, status.status);
        EXPECT_EQ(got_statuses, step.statuses) << step.name;
    }
    // The refused connector shows its code and the refusal in the status list until it goes.
    configure(json::array({files, unpinned}));
    (void)reconcile_servers(app);
    ServerStatus refused = statuses().at("unpinned");
    EXPECT_EQ(refused.code, "broken_install");
    EXPECT_THAT(refused.error.value_or(""), StartsWith("Connector file missing"));
    mcp_catalog::Catalog catalog = mcp_catalog::load(app);
    EXPECT_FALSE(catalog.servers.contains("everything")) << "a disabled server's tools leave the catalogue";
    EXPECT_TRUE(catalog.servers.contains("files"));
    configure(json::array({files}));
    (void)reconcile_servers(app);
    EXPECT_FALSE(lock_server_failures()->contains("unpinned")) << "no longer configured: its failure goes";

    // The site switch runs the same reconcile and answers its failures.
    configure(json::array({files, unpinned}));
    auto switched = site_scope::switch_active_site(app, std::nullopt, std::nullopt);
    ASSERT_TRUE(switched) << switched.error();
    ASSERT_EQ(switched->size(), 1u);
    EXPECT_EQ(switched->at(0).server_id, "unpinned");
    EXPECT_EQ(site_scope::to_json(*switched)[0]["code"], "broken_install");
}

TEST_F(Supervision, AStoredSecretReachesItsServerAtTheNextReconcile) {
    const json entry = everything_entry("everything", {{"secureKeys", {"QIR_TEST_SECRET"}}});
    configure(json::array({entry}));
    (void)reconcile_servers(app);
    auto env_text = [&] {
        return with_live_server(*state, "everything", [](LiveMcpServer* live) -> std::string {
            if (!live) return "not live";
            auto result = call_tool(*live, "get-env", json::object());
            return result && !result->content.empty() ? result->content[0].text.value_or("") : "no result";
        });
    };
    EXPECT_EQ(env_text().find("QIR_TEST_SECRET"), std::string::npos);
    pid_t before = child_of("everything");
    take_statuses();
    ASSERT_TRUE(store_credential("everything", "QIR_TEST_SECRET", "s3cret-value"));
    EXPECT_TRUE(reconcile_servers(app).empty());
    EXPECT_EQ(take_statuses(), (std::vector<std::pair<std::string, std::string>>{{"everything", "running"}})) << "restarted";
    EXPECT_NE(child_of("everything"), before);
    EXPECT_THAT(env_text(), HasSubstr("\"QIR_TEST_SECRET\": \"s3cret-value\""));
}

TEST_F(Supervision, AReconcileLeavesMurmexForItsFirstUse) {
    const std::string program = "#!/bin/sh\nexit 0\n";
    OwnServerProgram row{"murmex", "Murmex", "qir-murmex", "2-signed", {{std::string(THIS_PLATFORM), util::sha256_hex(program)}}};
    app.state().manage(std::make_shared<ServerProgramTable>(ServerProgramTable{"https://cdn.example.com", {row}}));
    test::write_file(server_program_path(app, row), program);
    configure(json::array());
    test::LogCapture log;
    EXPECT_TRUE(reconcile_servers(app).empty());
    EXPECT_THAT(log.text(), HasSubstr("[mcp] 'murmex' deferred — it starts on first use"));
    EXPECT_TRUE(take_statuses().empty());
    EXPECT_EQ(statuses().at("murmex").status, "stopped");
}

TEST_F(Supervision, AKilledServerIsRestartingThenRunningAtTheNextPass) {
    configure(json::array({everything_entry("everything"), {{"id", "remote"}, {"name", "remote"}, {"enabled", true}, {"transport", "http"},
                                                              {"url", "http://127.0.0.1:9/never"}}}));
    (void)reconcile_servers(app);
    take_statuses();
    std::vector<rt::Timer> loop{app::mcp_health_task(app)};
    clock->advance(30s);
    rt::settle();
    EXPECT_TRUE(take_statuses().empty()) << "a live server is left alone";

    pid_t killed = child_of("everything");
    ASSERT_GT(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    // Waits until it has died, leaving it unreaped for the health pass to find.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed), &info, WEXITED | WNOWAIT), 0);
    // The pass comes 30 s after the last one ended.
    clock->advance(30s);
    rt::settle();
    std::vector<json> events;
    for (int i = 0; i < 2000 && events.empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        events = take_status_events();
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], (json{{"server_id", "everything"}, {"status", "restarting"}}));
    EXPECT_EQ(statuses().at("everything").status, "running");
    EXPECT_NE(child_of("everything"), killed);
    EXPECT_EQ(statuses().at("remote").status, "error") << "the HTTP server never started, and the health pass does not start it";
    std::vector<ServerStatus> listed = health_check(app);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, "connected");
    loop[0].stop();
}

// One health pass after a kill -9: "restarting" and nothing more for a user's server that starts
// again, which the status list then calls running; for one whose program is gone "restarting"
// and an "error" event with its text and code, and no failure is stored, so the status list
// calls it stopped.
TEST_F(Supervision, AHealthPassRestartsAKilledServerOrReportsTheFailure) {
    std::optional<std::string> node = find_system_node();
    ASSERT_TRUE(node) << "node is not on the PATH";
    struct Case {
        std::string name;
        bool program_stays;
        std::vector<std::string> events;  // the statuses sent, in order
        std::string listed;
    };
    const Case cases[] = {
        {"started again", true, {"restarting"}, "running"},
        {"its program is gone", false, {"restarting", "error"}, "stopped"},
    };
    for (const Case& c : cases) {
        fs::path runner = dir.path() / "bin" / "everything-node";
        fs::create_directories(runner.parent_path());
        fs::remove(runner);
        fs::create_symlink(*node, runner);
        configure(json::array({everything_entry("everything", {{"command", runner.string()}})}));
        (void)reconcile_servers(app);
        ASSERT_EQ(statuses().at("everything").status, "running") << c.name;
        take_statuses();

        pid_t killed = child_of("everything");
        ASSERT_GT(killed, 0);
        if (!c.program_stays) fs::remove(runner);
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed), &info, WEXITED | WNOWAIT), 0);

        std::vector<ServerStatus> connected = health_check(app);
        EXPECT_EQ(connected.size(), c.program_stays ? 1u : 0u) << c.name;
        std::vector<json> events = take_status_events();
        std::vector<std::string> sent;
        for (const json& event : events) sent.push_back(event.value("status", ""));
        EXPECT_EQ(sent, c.events) << c.name;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0], (json{{"server_id", "everything"}, {"status", "restarting"}})) << c.name;
        if (!c.program_stays && events.size() == 2) {
            EXPECT_FALSE(events[1].value("error", "").empty()) << c.name;
            EXPECT_FALSE(events[1].value("code", "").empty()) << c.name;
        }
        ServerStatus listed = statuses().at("everything");
        EXPECT_EQ(listed.status, c.listed) << c.name;
        EXPECT_EQ(listed.error, std::nullopt) << c.name;
        EXPECT_FALSE(lock_server_failures()->contains("everything")) << c.name;
        configure(json::array());
        (void)reconcile_servers(app);
        take_statuses();
    }
}

// The stop command answers null and sends "stopped", also for a server that is not running;
// a stop that cannot wait for the child is its failure, with no event, and the record is gone.
TEST_F(Supervision, TheStopCommandReportsAStopThatFailed) {
    configure(json::array({everything_entry("everything"), everything_entry("other")}));
    ASSERT_TRUE(reconcile_servers(app).empty());
    take_statuses();

    auto stopped = stop_server(app, "everything");
    EXPECT_TRUE(stopped) << stopped.error();
    auto idle = stop_server(app, "nobody");
    EXPECT_TRUE(idle) << idle.error();
    EXPECT_EQ(take_statuses(), (std::vector<std::pair<std::string, std::string>>{{"everything", "stopped"}, {"nobody", "stopped"}}));
    EXPECT_EQ(statuses().at("everything").status, "stopped");

    // Reaped here first, so the stop finds no child of its own to wait for.
    pid_t child = child_of("other");
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    auto failed = stop_server(app, "other");
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("Could not stop MCP server 'other': "));
    EXPECT_TRUE(take_statuses().empty()) << "a failed stop sends no event";
    EXPECT_EQ(child_of("other"), -1) << "the record is released all the same";
}

TEST_F(Supervision, StartFailuresOfRealLaunchesAreClassified) {
    LaunchContext context = LaunchContext::from_machine();
    auto fails = [&](McpServerConfig config, LaunchContext with) {
        config.name = config.id;
        config.transport = "stdio";
        auto started = start_stdio_server(config, with);
        EXPECT_FALSE(started) << config.id;
        return started ? std::string() : started.error();
    };
    LaunchContext no_node = context;
    no_node.system_node.reset();
    no_node.node_beside_app.reset();
    McpServerConfig node_server = launch_config("no-node", "node", {test::everything_server().string(), "stdio"});
    EXPECT_EQ(classify_start_error(fails(node_server, no_node)), "node_missing");
    McpServerConfig missing_script = launch_config("missing-script", "node", {(dir.path() / "gone" / "server.js").string()});
    std::string script_error = fails(missing_script, context);
    EXPECT_EQ(classify_start_error(script_error), "broken_install") << script_error;
    McpServerConfig missing_command = launch_config("missing-command", "deno", {"run", "server.ts"});
    std::string command_error = fails(missing_command, context);
    EXPECT_EQ(classify_start_error(command_error), "not_installed") << command_error;

    // npx asking a registry that does not have the package: npm's own E404, from a loopback
    // registry so that nothing leaves the machine.
    test::FakeLlmServer registry;
    for (int i = 0; i < 20; ++i) registry.push({404, "application/json", {R"({"error":"Not found"})"}});
    McpServerConfig npx_server = launch_config("npx-missing", "npx", {"-y", "@qir-test/no-such-server@1.0.0"});
    npx_server.env = {{"npm_config_registry", registry.url("/")}, {"npm_config_cache", (dir.path() / "npm-cache").string()},
                      {"npm_config_update_notifier", "false"}, {"npm_config_audit", "false"}, {"npm_config_fund", "false"}};
    std::string npm_error = fails(npx_server, context);
    EXPECT_THAT(npm_error, HasSubstr("E404"));
    EXPECT_EQ(classify_start_error(npm_error), "package_missing") << npm_error;
}

TEST_F(Supervision, DashboardCallsUnderApproval) {
    configure(json::array({everything_entry("everything")}));
    (void)reconcile_servers(app);
    using mcp_dashboard::call_tool;

    auto read = call_tool(app, "everything", "echo", R"({"message":"hi"})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->dump(), R"({"content":[{"type":"text","text":"Echo: hi"}],"is_error":false})") << "a read runs without a request";

    auto bad = call_tool(app, "everything", "echo", "{not json");
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), StartsWith("The arguments for echo are not valid JSON: "));
    EXPECT_EQ(call_tool(app, "nobody", "echo", "{}").error(), "MCP server 'nobody' is not running");
    EXPECT_EQ(live_tool_list(app, "nobody").error(), "MCP server 'nobody' is not running");
    EXPECT_THAT(call_tool(app, "everything", "echo", R"({"message":5})").error(), HasSubstr("echo"));

    auto declined = std::async(std::launch::async, [&] { return call_tool(app, "everything", "toggle-simulated-logging", "{}"); });
    auto id = next_request();
    ASSERT_TRUE(id);
    // EXPECT, not ASSERT: leaving here would block on the call that is still waiting for an answer.
    auto rejected = approval_actions::reject(app, *id);
    EXPECT_TRUE(rejected) << rejected.error();
    auto refused = finish(declined);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "toggle-simulated-logging was not run: you declined it.");

    auto approved = std::async(std::launch::async, [&] { return call_tool(app, "everything", "toggle-simulated-logging", "{}"); });
    id = next_request();
    ASSERT_TRUE(id);
    ASSERT_TRUE(approval_actions::approve(app, *id, std::nullopt));
    auto ran = finish(approved);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE((*ran)["is_error"].get<bool>()) << ran->dump();
    EXPECT_THAT((*ran)["content"][0]["text"].get<std::string>(), HasSubstr("logging")) << ran->dump();

    // The server is replaced by a reconcile while the owner decides: the approved call finds
    // another server at its re-check and is not run.
    auto overtaken = std::async(std::launch::async, [&] { return call_tool(app, "everything", "toggle-simulated-logging", "{}"); });
    id = next_request();
    ASSERT_TRUE(id);
    configure(json::array({everything_entry("everything", {{"envVars", {{"CHANGED", "1"}}}})}));
    EXPECT_TRUE(reconcile_servers(app).empty());
    approve_without_result(*id);
    auto rechecked = finish(overtaken);
    ASSERT_FALSE(rechecked);
    EXPECT_EQ(rechecked.error(), "`toggle-simulated-logging` was not run: the MCP server everything changed after it was checked.");
}

// The call holds its own server only: the status list, the health pass and another
// server's call all answer while it runs.
TEST_F(Supervision, ASlowServerHoldsUpOnlyItself) {
    json scripted = {{"enabled", true}, {"command", "node"}, {"args", {test::scripted_server().string(), "stdio"}}};
    json one = scripted, two = scripted;
    one["id"] = one["name"] = "one";
    two["id"] = two["name"] = "two";
    configure(json::array({one, two}));
    ASSERT_TRUE(reconcile_servers(app).empty());
    test::HoldPipes held(dir.path(), "held");
    auto slow = std::async(std::launch::async, [&] { return mcp_dashboard::call_tool(app, "one", "hold", held.arguments().dump()); });
    auto id = next_request();
    ASSERT_TRUE(id);
    approve_without_result(*id);
    for (int i = 0; i < 40 && !held.said_started(); ++i) {
        clock->advance(cloud_llm::APPROVAL_POLL);
        rt::settle();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(held.wait_started());

    auto listed = std::async(std::launch::async, [&] { return server_statuses(app); });
    ASSERT_EQ(listed.wait_for(30s), std::future_status::ready) << "the status list waits for no call";
    EXPECT_EQ(listed.get().size(), 2u);
    EXPECT_EQ(health_check(app).size(), 2u) << "a busy server counts as alive";
    auto other = std::async(std::launch::async, [&] { return mcp_dashboard::call_tool(app, "two", "echo", R"({"message":"meanwhile"})"); });
    id = next_request();
    ASSERT_TRUE(id);
    approve_without_result(*id);
    auto answered = finish(other);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ((*answered)["content"][0]["text"], "echo: meanwhile");
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout) << "still held";

    held.release();
    auto done = slow.get();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ((*done)["content"][0]["text"], "released: go");
}

}  // namespace
}  // namespace qir::mcp
