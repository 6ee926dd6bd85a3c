#pragma once
// The tools an engine is offered for one turn: the tools of the live core integrations (and
// of live Google Workspace servers when the caller asks for them), the gateway meta-tools,
// then the built-in catalogue. Also whether the pipeline tools may be offered, an answer kept
// for a minute.
#include "mcp/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::tool_list {

// The core integrations whose tools every engine gets (exact, case-sensitive ids).
inline constexpr std::array<std::string_view, 2> CORE_INTEGRATION_IDS{"system-automation", "web-search"};

inline constexpr std::array<std::string_view, 16> GOOGLE_WORKSPACE_MARKERS{
    "gmail",           "gdrive",          "google-drive",     "google_drive",
    "google-docs",     "google_docs",     "mcp-google-docs",  "google-calendar",
    "google_calendar", "calendar-mcp",    "mcp-server-gmail", "mcp-server-google-calendar",
    "google-gmail",    "google-workspace", "gsuite",          "gcal",
};

// True when the id, the text and the arguments (joined by blanks), lower-cased, hold one of
// the Google Workspace markers anywhere.
bool is_google_workspace_server(std::string_view id, std::string_view text, const std::vector<std::string>& arguments);

// A copy in the same order.
std::vector<ToolDefinition> clone_tool_definitions(const std::vector<ToolDefinition>& tools);

// One tool object of the MCP tools/list form {"name", "description", "inputSchema"}: none
// unless the name and description are texts and an input schema is present (any value).
std::optional<ToolDefinition> tool_definition_from_mcp_json(const nlohmann::json& tool);

// Whether the pipeline tools may be offered: the `kestrum` tool is installed and this machine
// is set up for it. The answer is reused while the whole seconds since it was found are 59 or
// fewer on the process clock.
bool pipeline_tools_available();
// What tells it: the pipeline bridge installs its probe at start-up (none: never available).
using PipelineProbe = bool (*)();
void set_pipeline_probe(PipelineProbe probe);

// The built-in catalogue: the first built-in tool, the gateway tool table's rows (the
// pipeline rows only while the pipeline tools are available), then the other built-in tools.
std::vector<ToolDefinition> builtin_tool_catalog();
std::vector<ToolDefinition> builtin_tool_catalog(bool pipeline_available);

// The engine's tools for one turn, built afresh on every call. Hosted model APIs refuse a
// request that names one tool twice, so only the first tool of each name is kept and each
// dropped one is logged (once per name).
std::vector<ToolDefinition> build_engine_tool_list(shell::App& app, bool include_google_workspace);
// The same from given parts: the live servers as (id, display name, tools) in walk order.
struct LiveTools {
    std::string id;
    std::string name;
    const std::vector<ToolDefinition>* tools = nullptr;
};
std::vector<ToolDefinition> assemble_tool_list(const std::vector<LiveTools>& servers, bool include_google_workspace,
                                               const nlohmann::json& meta_tools, bool pipeline_available);

}  // namespace qir::tool_list
