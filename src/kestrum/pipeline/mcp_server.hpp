#pragma once
// The pipeline's own MCP server ("torvan-kestrum") kept in line with the user's context: it
// runs for the active workspace while the pipeline is usable, moves with that workspace and
// stops when there is nothing to serve. Filesystem servers whose folders changed are
// restarted by the same pass.
#include "core/result.hpp"
#include "mcp/mcp.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace qir::shell {
class App;
class Args;
}

namespace qir::kestrum::pipeline {

inline constexpr const char* SERVER_ID = "torvan-kestrum";

// "user-owned", "unchanged", "started", "restarted" or "stopped"; a failed start is the
// failure (recorded and announced with "mcp-server-status").
Result<std::string> reconcile(shell::App& app);
// The command body: the reconcile pass, its word as the reply.
Result<nlohmann::ordered_json> kestrum_mcp_reconcile(shell::App& app, const shell::Args& args);

// Takes the live pipeline server out of the map (only when it is `only`, if given): the
// removed entry, if any.
std::shared_ptr<mcp::LiveServer> take_running_server(mcp::McpState& state, const mcp::LiveServer* only = nullptr);

}  // namespace qir::kestrum::pipeline
