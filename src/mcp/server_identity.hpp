#pragma once
// The re-check of a live server against the identity captured when a call was checked, made
// just before an approved call runs: a restarted or reconfigured server is not the one the
// user approved.
#include "tools/approval_gate.hpp"

#include <optional>
#include <string>

namespace qir::mcp {

struct LiveMcpServer;

// None when the call may run, or the refusal text: the tool must still be offered, and a
// captured identity must match the live record's id, fingerprint, argv and env names.
std::optional<std::string> recheck_server_identity(const std::string& server_id, const LiveMcpServer& live,
                                                   const std::optional<approval_gate::ServerIdentity>& identity,
                                                   const std::string& tool);

}  // namespace qir::mcp
