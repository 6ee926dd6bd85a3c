// The pipeline MCP server reconcile against a fake `kestrum` whose "mcp --root" runs npm's
// server-everything, and a filesystem server from npm restarted after the granted folders
// change: each case one reconcile after another, on the manual clock.

#include "kestrum/pipeline/mcp_server.hpp"
#include "kestrum/pipeline/server_config.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_supervision.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/fifo.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
#include <mutex>

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PipelineServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(test::everything_server())) GTEST_SKIP() << "tests/peers/mcp is not installed (scripts/setup.sh)";
        vault = test::install_memory_vault();
        rt::set_clock(clock);
        // The lookup of the pipeline tool is reused for a minute: start past any earlier one.
        clock->advance(std::chrono::seconds(61));
        app.state().manage(state);
        test::write_script(home / ".local/bin/kestrum",
                           "[ \"$1\" = mcp ] && [ \"$2\" = --root ] || exit 2\n"
                           "echo $$ >> '" + pids.string() + "'\n"
                           "[ -e '" + hold.string() + "' ] && { rm -f '" + hold.string() + "'; read _ < '" + gate.string() + "'; }\n"
                           "[ -e '" + fail_marker.string() + "' ] && { echo 'kestrum: no licence' >&2; exit 1; }\n"
                           "exec node '" + test::everything_server().string() + "' stdio\n");
        test::write_file(home / ".torvan/machine.yml", "machine: test\n");
        for (const fs::path& repo : {first, second}) test::write_file(repo / ".torvan/project.yml", "name: \"Shop\"\nprofile: full\n");
        ASSERT_TRUE(fs_scope::store_granted_roots(app, {granted.string()}));
        listener = app.events().listen([this](const shell::Event& event) {
            if (event.name != mcp::SERVER_STATUS_EVENT) return;
            std::lock_guard guard(lock);
            events.push_back(json::parse(event.payload_json));
        });
    }
    void TearDown() override {
        if (listener) app.events().unlisten(listener);
        test::stop_live_servers(*state);
        rt::set_clock(nullptr);
        test::install_memory_vault();
    }
    void activate(const fs::path& repo) {
        json doc{{"activeWorkspaceId", "w1"}, {"workspaces", {{{"id", "w0"}, {"path", first.string()}}, {{"id", "w1"}, {"path", repo.string()}}}}};
        ASSERT_TRUE(settings::write_string(app, "qir_workspaces", doc.dump()));
    }
    std::vector<json> take_events() {
        std::lock_guard guard(lock);
        return std::exchange(events, {});
    }
    bool live(const std::string& id) {
        return mcp::with_servers(*state, [&](const mcp::LiveServers& servers) { return servers.contains(id); });
    }
    std::string live_fingerprint(const std::string& id) {
        return mcp::with_servers(*state, [&](const mcp::LiveServers& servers) { return servers.at(id)->info.fingerprint; });
    }

    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<test::MemoryVaultState> vault;
    test::TempDir dir;
    fs::path home = dir.folder("home");
    fs::path granted = fs::canonical(dir.folder("granted"));
    fs::path first = granted / "shop", second = granted / "blog";
    fs::path fail_marker = dir.path() / "fail";
    fs::path pids = dir.path() / "pids";  // one line per start of the pipeline server
    fs::path hold = dir.path() / "hold";  // while it is there, the next start waits for a line on the gate
    fs::path gate = dir.path() / "gate";
    test::EnvOverride home_env{"HOME", home.string()};
    test::EnvOverride path_env{"PATH", (home / ".local/bin").string() + ":/usr/local/bin:/usr/bin:/bin"};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::shared_ptr<mcp::McpState> state = std::make_shared<mcp::McpState>();
    std::mutex lock;
    std::vector<json> events;
    std::uint64_t listener = 0;
};

TEST_F(PipelineServer, ItFollowsTheActiveWorkspaceAndThePipelinesPresence) {
    activate(first);
    auto started = reconcile(app);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "started");
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["server_id"], SERVER_ID);
    EXPECT_EQ(events[0]["status"], "running");
    EXPECT_GT(events[0]["tool_count"].get<int>(), 0);
    EXPECT_TRUE(mcp_catalog::load(app).servers.contains(SERVER_ID));

    EXPECT_EQ(reconcile(app).value_or("failed"), "unchanged");
    EXPECT_TRUE(take_events().empty());
    const std::string on_first = live_fingerprint(SERVER_ID);

    activate(second);
    clock->advance(std::chrono::seconds(5));  // past the repository check's reuse
    // Something still holds the first server's entry (a listing, a call about to start): the
    // restart stops that server all the same.
    auto held = mcp::with_servers(*state, [](const mcp::LiveServers& servers) { return servers.at(SERVER_ID); });
    const int first_pid = std::stoi(test::read_file(pids));
    EXPECT_EQ(reconcile(app).value_or("failed"), "restarted");
    events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status"], "running");
    EXPECT_NE(live_fingerprint(SERVER_ID), on_first);
    EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(first_pid); })) << "the replaced server still runs";
    held.reset();

    // A server of the user's own under the reserved id wins; the built-in one is left running.
    const json owned{{"id", SERVER_ID}, {"enabled", true}, {"command", "my-kestrum"}};
    ASSERT_TRUE(settings::write_string(app, "qir_settings", json{{"mcpServers", {owned}}}.dump()));
    EXPECT_EQ(reconcile(app).value_or("failed"), "user-owned");
    EXPECT_TRUE(live(SERVER_ID));
    json disabled = owned;
    disabled["enabled"] = false;
    json empty_command = owned;
    empty_command["command"] = "";
    ASSERT_TRUE(settings::write_string(app, "qir_settings", json{{"mcpServers", {disabled, empty_command}}}.dump()));
    EXPECT_EQ(reconcile(app).value_or("failed"), "unchanged");

    // The machine profile goes: the server stops and leaves the catalogue.
    fs::remove(home / ".torvan/machine.yml");
    EXPECT_EQ(reconcile(app).value_or("failed"), "stopped");
    events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), json({{"server_id", SERVER_ID}, {"status", "stopped"}, {"tool_count", 0}}).dump());
    EXPECT_FALSE(live(SERVER_ID));
    EXPECT_FALSE(mcp_catalog::load(app).servers.contains(SERVER_ID));

    // A start that fails is the command's failure, recorded and announced.
    test::write_file(home / ".torvan/machine.yml", "machine: test\n");
    test::write_file(fail_marker, "");
    auto failed = reconcile(app);
    ASSERT_FALSE(failed);
    events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["status"], "error");
    EXPECT_EQ(events[0]["tool_count"], 0);
    EXPECT_EQ(events[0]["error"], failed.error());
    EXPECT_TRUE(mcp::lock_server_failures()->contains(SERVER_ID));
    EXPECT_FALSE(live(SERVER_ID));
}

std::vector<int> read_pids(const fs::path& file) {
    std::vector<int> pids;
    std::string text = fs::exists(file) ? test::read_file(file) : "";
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        pids.push_back(std::stoi(text.substr(start, end - start)));
    return pids;
}

// While the reconcile starts the pipeline server, an engine's tool call starts it on demand
// (as a tool call does when the server is not live). The reconcile acts only on the entry it
// decided on: the server started meanwhile serves on, neither replaced by a second start of the
// same configuration nor taken down when the reconcile's own start fails.
TEST_F(PipelineServer, AServerStartedOnDemandMeanwhileServesOn) {
    mcp::set_pipeline_server_source(server_config);
    struct SourceReset {
        ~SourceReset() { mcp::set_pipeline_server_source(nullptr); }
    } reset_source;
    activate(first);
    test::make_fifo(gate);
    const struct {
        const char* name;
        bool own_start_fails;
    } cases[] = {{"the reconcile's start succeeds", false}, {"the reconcile's start fails", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pids);
        fs::remove(fail_marker);
        mcp::clear_server_failure(SERVER_ID);
        test::write_file(hold, "");
        auto reconciled = std::async(std::launch::async, [this] { return reconcile(app); });
        ASSERT_TRUE(test::wait_until([&] { return read_pids(pids).size() == 1 && !fs::exists(hold); })) << "the reconcile's start never began";
        ASSERT_TRUE(mcp::ensure_server_running(app, SERVER_ID));
        const std::vector<int> started = read_pids(pids);
        ASSERT_EQ(started.size(), 2u);
        auto current = [&] {
            return mcp::with_servers(*state, [](const mcp::LiveServers& servers) -> const void* {
                auto found = servers.find(SERVER_ID);
                return found == servers.end() ? nullptr : found->second.get();
            });
        };
        const void* on_demand = current();
        ASSERT_NE(on_demand, nullptr);
        if (c.own_start_fails) test::write_file(fail_marker, "");
        {
            std::ofstream release(gate);
            release << "go\n";
        }
        auto outcome = reconciled.get();
        if (c.own_start_fails) {
            ASSERT_FALSE(outcome);
        } else {
            EXPECT_EQ(outcome.value_or("failed"), "started");
        }
        EXPECT_EQ(current(), on_demand) << "the entry started on demand is no longer the live one";
        EXPECT_TRUE(test::process_alive(started[1])) << "the server started on demand was stopped";
        EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(started[0]); })) << "the reconcile's own start still runs";
        if (auto entry = take_running_server(*state)) (void)mcp::stop_removed_server(*entry);
        take_events();
    }
}

TEST_F(PipelineServer, AFilesystemServerRestartsWhenTheGrantedFoldersChange) {
    if (!fs::exists(test::filesystem_server())) GTEST_SKIP() << "server-filesystem is not installed";
    const json files{{"id", "files"}, {"name", "files"}, {"enabled", true}, {"command", "node"}, {"args", {test::filesystem_server().string()}}};
    ASSERT_TRUE(settings::write_string(app, "qir_settings", json{{"mcpServers", {files}}}.dump()));
    (void)mcp::reconcile_servers(app);
    ASSERT_TRUE(live("files"));
    const std::string before = live_fingerprint("files");
    take_events();

    // No active workspace: the pipeline server has nothing to do, the filesystem server moves.
    ASSERT_TRUE(fs_scope::store_granted_roots(app, {granted.string(), dir.folder("more").string()}));
    EXPECT_EQ(reconcile(app).value_or("failed"), "unchanged");
    auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["server_id"], "files");
    EXPECT_EQ(events[0]["status"], "running");
    EXPECT_NE(live_fingerprint("files"), before);

    EXPECT_EQ(reconcile(app).value_or("failed"), "unchanged");
    EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace qir::kestrum::pipeline
