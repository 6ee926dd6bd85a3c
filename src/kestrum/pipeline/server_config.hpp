#pragma once
// The pipeline's own MCP server ("torvan-kestrum"): offered to the engines when the pipeline
// tool is installed and set up, and the active workspace is a repository of its own with a
// project file.
#include "mcp/mcp.hpp"

#include <optional>
#include <string>

namespace qir::shell {
class App;
}

namespace qir::kestrum::pipeline {

// Its configuration: the pipeline tool's "mcp --root <workspace>" with the tool's search path;
// none when the pipeline is unavailable or the active workspace does not qualify.
std::optional<mcp::McpServerConfig> server_config(shell::App& app);

// The "path" of the registered workspace whose "id" is the "activeWorkspaceId" of the setting
// "qir_workspaces"; none when there is no such entry.
std::optional<std::string> active_workspace_path(shell::App& app);

}  // namespace qir::kestrum::pipeline
