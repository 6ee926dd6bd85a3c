#include "tools/tool_list.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp/mcp.hpp"
#include "rt/runtime.hpp"
#include "tools/builtin_catalog.hpp"
#include "tools/gateway_tools.hpp"
#include "tools/meta_tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

namespace qir::tool_list {
namespace {

using nlohmann::json;

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::tool_list";
constexpr std::chrono::seconds PIPELINE_ANSWER_KEPT{59};

std::mutex g_pipeline_lock;  // guards g_pipeline
std::optional<std::pair<rt::SteadyTime, bool>> g_pipeline;  // when it was checked, and the answer
std::atomic<PipelineProbe> g_pipeline_probe{nullptr};

std::mutex g_dropped_lock;  // guards g_dropped
std::set<std::string, std::less<>> g_dropped;  // names whose duplicate was already logged

void log_dropped(const std::string& name, std::string_view source) {
    {
        std::lock_guard guard(g_dropped_lock);
        if (!g_dropped.insert(name).second) return;
    }
    log::warn(LOG_TARGET, "[tools] left out a second tool named `{}` ({}): the engine keeps the first one, since hosted APIs refuse a repeated tool name",
              name, source);
}

// A Google Workspace server only when the caller asked for those (even with a core id),
// else a core integration by its exact id.
bool offered(std::string_view id, std::string_view name, bool include_google_workspace) {
    if (is_google_workspace_server(id, name, {})) return include_google_workspace;
    return std::find(CORE_INTEGRATION_IDS.begin(), CORE_INTEGRATION_IDS.end(), id) != CORE_INTEGRATION_IDS.end();
}

}  // namespace

bool is_google_workspace_server(std::string_view id, std::string_view text, const std::vector<std::string>& arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) joined += (i ? " " : "") + arguments[i];
    std::string all = qir::text::ascii_lower(std::string(id) + " " + std::string(text) + " " + joined);
    return std::any_of(GOOGLE_WORKSPACE_MARKERS.begin(), GOOGLE_WORKSPACE_MARKERS.end(),
                       [&](std::string_view marker) { return all.find(marker) != std::string::npos; });
}

std::vector<ToolDefinition> clone_tool_definitions(const std::vector<ToolDefinition>& tools) { return tools; }

std::optional<ToolDefinition> tool_definition_from_mcp_json(const json& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto name = tool.find("name");
    auto description = tool.find("description");
    auto schema = tool.find("inputSchema");
    if (name == tool.end() || !name->is_string() || description == tool.end() || !description->is_string() || schema == tool.end())
        return std::nullopt;
    return ToolDefinition{name->get<std::string>(), description->get<std::string>(), std::make_shared<const json>(*schema)};
}

void set_pipeline_probe(PipelineProbe probe) { g_pipeline_probe.store(probe); }

bool pipeline_tools_available() {
    rt::SteadyTime now = rt::clock().steady_now();
    {
        std::lock_guard guard(g_pipeline_lock);
        // An instant ahead of now comes from a clock that was replaced; it is no answer for now.
        if (g_pipeline && g_pipeline->first <= now &&
            std::chrono::duration_cast<std::chrono::seconds>(now - g_pipeline->first) <= PIPELINE_ANSWER_KEPT)
            return g_pipeline->second;
    }
    // The check reads the file system, so it runs without the lock; two callers may both
    // compute, and either answer is valid.
    PipelineProbe probe = g_pipeline_probe.load();
    bool available = probe && probe();
    std::lock_guard guard(g_pipeline_lock);
    g_pipeline = std::make_pair(rt::clock().steady_now(), available);
    return available;
}

std::vector<ToolDefinition> builtin_tool_catalog() { return builtin_tool_catalog(pipeline_tools_available()); }

std::vector<ToolDefinition> builtin_tool_catalog(bool pipeline_available) {
    const builtin_catalog::CatalogData& data = builtin_catalog::data();
    std::vector<ToolDefinition> catalog;
    catalog.reserve(data.builtin_tools.size() + data.gateway_rows.size());
    auto builtin = data.builtin_tools.begin();
    if (builtin != data.builtin_tools.end()) catalog.push_back(*builtin++);
    for (const gateway_tools::GatewayTool& row : data.gateway_rows)
        if (!row.pipeline || pipeline_available) catalog.push_back(row.definition());
    catalog.insert(catalog.end(), builtin, data.builtin_tools.end());
    return catalog;
}

std::vector<ToolDefinition> assemble_tool_list(const std::vector<LiveTools>& servers, bool include_google_workspace, const json& meta_tools,
                                               bool pipeline_available) {
    std::vector<ToolDefinition> list;
    std::set<std::string, std::less<>> names;
    auto add = [&](ToolDefinition tool, std::string_view source) {
        if (!names.insert(tool.name).second) return log_dropped(tool.name, source);
        list.push_back(std::move(tool));
    };
    for (const LiveTools& server : servers) {
        if (!server.tools || !offered(server.id, server.name, include_google_workspace)) continue;
        std::string source = "from the MCP server " + server.id;
        for (const ToolDefinition& tool : *server.tools) add(tool, source);
    }
    if (meta_tools.is_array())
        for (const json& meta : meta_tools)
            if (auto tool = tool_definition_from_mcp_json(meta)) add(std::move(*tool), "a gateway meta-tool");
    for (ToolDefinition& tool : builtin_tool_catalog(pipeline_available)) add(std::move(tool), "a built-in tool");
    return list;
}

std::vector<ToolDefinition> build_engine_tool_list(shell::App& app, bool include_google_workspace) {
    // The live servers' tools are copied under the map's lock and the lock is let go before
    // the catalogue file and the pipeline check are read.
    std::vector<std::vector<ToolDefinition>> copies;
    std::vector<LiveTools> servers;
    if (auto state = mcp::mcp_state(app)) {
        mcp::with_servers(*state, [&](const mcp::LiveServers& live) {
            copies.reserve(live.size());
            for (const auto& [id, entry] : live) {
                const mcp::McpServerInfo& server = entry->info;
                if (!offered(id, server.name, include_google_workspace)) continue;
                copies.push_back(clone_tool_definitions(server.tools));
                servers.push_back(LiveTools{id, server.name, nullptr});
            }
        });
    }
    for (std::size_t i = 0; i < servers.size(); ++i) servers[i].tools = &copies[i];
    json meta = meta_tools::gateway_meta_tools(app);
    return assemble_tool_list(servers, include_google_workspace, meta, pipeline_tools_available());
}

}  // namespace qir::tool_list
