#pragma once
// The plain sentence of what an MCP server will be able to reach, shown to the device owner
// (on the desktop or the paired phone) before the server is added. Secret-looking
// environment values are hidden and credentials inside URLs (the environment's and a remote
// server's address) are masked.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace qir::mcp_reach {

// "start the MCP server '<id>': <command line>" for a local (stdio) server, or "connect the
// MCP server '<id>' to <url>", then " with <NAME=value, ...>" for its environment and ", and
// give it your saved <names>" for the vault secrets it receives. Nothing when the entry is
// not a JSON object.
std::optional<std::string> describe_mcp_reach(const nlohmann::json& server);

}  // namespace qir::mcp_reach
