#pragma once
// A live server's identity as captured when a call was checked, and the re-check made just
// before the call runs: a restarted or reconfigured server is not the one that was checked
// (or that the user approved).
#include <optional>
#include <string>
#include <vector>

namespace qir::mcp {

struct McpServerInfo;

// A snapshot of a live MCP server's identity when the request was made.
struct ServerIdentity {
    std::string server_id;
    std::string fingerprint;
    std::vector<std::string> argv;
    std::vector<std::string> env_names;
};

// None when the call may run, or the refusal text: the tool must still be offered, and a
// captured identity must match the live record's id, configuration fingerprint, command line
// and environment names.
std::optional<std::string> recheck_server_identity(const std::string& server_id, const McpServerInfo& live,
                                                   const std::optional<ServerIdentity>& identity, const std::string& tool);

}  // namespace qir::mcp
