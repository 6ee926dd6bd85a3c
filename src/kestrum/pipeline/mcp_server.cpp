#include "kestrum/pipeline/mcp_server.hpp"

#include "kestrum/pipeline/server_config.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_launch.hpp"
#include "mcp/mcp_supervision.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace qir::kestrum::pipeline {
namespace {

using nlohmann::json;

// An enabled entry of the user's own server list that claims the reserved id with a command
// (stdio) or an address (http, sse) to reach it.
bool user_owns_server(shell::App& app) {
    auto stored = settings::get_string(app, "qir_settings");
    if (!stored) return false;
    json document = json::parse(*stored, nullptr, false);
    if (!document.is_object()) return false;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_array()) return false;
    for (const json& entry : *servers) {
        if (!entry.is_object() || entry.value("id", json()) != SERVER_ID || entry.value("enabled", json()) != json(true)) continue;
        json transport = entry.value("transport", json("stdio"));
        if (!transport.is_string()) transport = "stdio";
        const char* needed = transport == "stdio" ? "command" : (transport == "http" || transport == "sse") ? "url" : nullptr;
        if (!needed) continue;
        auto value = entry.find(needed);
        if (value != entry.end() && value->is_string() && !value->get_ref<const std::string&>().empty()) return true;
    }
    return false;
}

// The live entry under `id`, looked up under the map's lock: what a decision is made on, and
// the entry its changes are checked against when they are made.
std::shared_ptr<mcp::LiveServer> live_entry(mcp::McpState& state, const std::string& id) {
    return mcp::with_servers(state, [&](const mcp::LiveServers& servers) -> std::shared_ptr<mcp::LiveServer> {
        auto found = servers.find(id);
        return found == servers.end() ? nullptr : found->second;
    });
}

void emit(shell::App& app, const std::string& id, std::string_view status, std::size_t tools, const std::optional<std::string>& error = {}) {
    json payload{{"server_id", id}, {"status", status}, {"tool_count", tools}};
    if (error) payload["error"] = *error;
    app.emit(mcp::SERVER_STATUS_EVENT, payload);
}

// Stops the server of an entry taken out of the map (after any call it is serving). Nothing for none.
void stop_taken(const std::shared_ptr<mcp::LiveServer>& entry) {
    if (entry) (void)mcp::stop_removed_server(*entry);  // being taken down: its end is all that counts
}

// Connects `config` in place of `decided`, the entry (none: nothing) that ran under its id when
// the choice was made: its tool count, or the failure (`decided` then gone as well, the failure
// recorded and announced). The start runs without the map's lock; each change of the map is
// checked against `decided` under it, so that a server someone else started meanwhile is
// neither replaced by a second one of the same configuration nor taken down by a failed start.
Result<std::size_t> replace_server(shell::App& app, mcp::McpState& state, const mcp::McpServerConfig& config,
                                   const std::shared_ptr<mcp::LiveServer>& decided) {
    auto started = mcp::connect_server(app, config);
    if (!started) {
        if (decided) stop_taken(mcp::remove_live_server(state, config.id, decided.get()));
        mcp::record_server_failure(config.id, started.error());
        emit(app, config.id, "error", 0, started.error());
        return fail(started.error());
    }
    mcp::clear_server_failure(config.id);
    mcp_catalog::record_server_tools(app, config.id, started->tools);
    std::size_t tools = started->tools.size();
    // The replaced server (or the one left out) is stopped now, not whenever the last call
    // holding its entry lets go.
    stop_taken(mcp::place_live_server(state, config.id, decided.get(), std::move(*started)).left_out);
    emit(app, config.id, "running", tools);
    return tools;
}

Result<std::string> pipeline_phase(shell::App& app, mcp::McpState& state) {
    if (user_owns_server(app)) return std::string("user-owned");
    auto desired = server_config(app);
    auto running = live_entry(state, SERVER_ID);
    if (!desired) {
        if (!running) return std::string("unchanged");
        stop_taken(take_running_server(state, running.get()));
        std::set<std::string> keep;
        for (const auto& [id, server] : mcp_catalog::load(app).servers)
            if (id != SERVER_ID) keep.insert(id);
        mcp_catalog::prune_servers(app, keep);
        mcp::clear_server_failure(SERVER_ID);
        emit(app, SERVER_ID, "stopped", 0);
        return std::string("stopped");
    }
    if (running && running->info.fingerprint == desired->fingerprint) return std::string("unchanged");
    TRY_VOID(replace_server(app, state, *desired, running));
    return std::string(running ? "restarted" : "started");
}

void filesystem_phase(shell::App& app, mcp::McpState& state) {
    mcp::refresh_filesystem_roots(app);
    for (const mcp::McpServerConfig& config : mcp::effective_server_configs(app)) {
        bool filesystem = std::ranges::any_of(config.args, [](const std::string& arg) { return arg.find("server-filesystem") != std::string::npos; });
        if (!filesystem) continue;
        auto live = live_entry(state, config.id);
        if (!live || live->info.fingerprint == config.fingerprint) continue;
        (void)replace_server(app, state, config, live);  // a failure is recorded and announced as the server's own
    }
}

}  // namespace

std::shared_ptr<mcp::LiveServer> take_running_server(mcp::McpState& state, const mcp::LiveServer* only) {
    return mcp::remove_live_server(state, SERVER_ID, only);
}

Result<std::string> reconcile(shell::App& app) {
    auto state = mcp::mcp_state(app);
    if (!state) return fail("MCP servers are not available yet.");
    Result<std::string> outcome;
    {
        auto supervising = mcp::hold_supervision(*state);
        outcome = pipeline_phase(app, *state);
    }
    {
        auto supervising = mcp::hold_supervision(*state);
        filesystem_phase(app, *state);
    }
    return outcome;
}

Result<nlohmann::ordered_json> kestrum_mcp_reconcile(shell::App& app, const shell::Args&) { return nlohmann::ordered_json(TRY(reconcile(app))); }

}  // namespace qir::kestrum::pipeline
