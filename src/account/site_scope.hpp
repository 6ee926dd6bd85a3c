#pragma once
// The active site, which scopes site-bound work (approvals naming a site, the WordPress
// connector tools, remote site jobs, the MCP server set), and the sites the user connects
// by hand, each under one business client.
#include "core/result.hpp"
#include "mcp/mcp_supervision.hpp"
#include "storage/clients.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::site_scope {

inline constexpr std::size_t MAX_CONNECTED_SITES = 50;
inline constexpr std::size_t MAX_SITE_NAME_CHARS = 100;
inline constexpr const char* APPROVAL_EXPIRED_EVENT = "approval-expired";

// One MCP server that could not be brought in line with the new scope.
using ServerFailure = mcp::ServerFailure;
// An array of {server_id, name, code, detail}.
nlohmann::ordered_json to_json(const std::vector<ServerFailure>& failures);

// Makes `domain` (or no site) the active site. A site must be one of the account's own or
// connected under the active client. A change withdraws the pending approvals bound to
// another site (each announced as "approval-expired") and asks for a workspace publication;
// the MCP servers are brought in line in every case, and a site chosen for a valid account
// is remembered under "active_site_domain:<account>".
Result<std::vector<ServerFailure>> switch_active_site(shell::App& app, const std::optional<std::string>& domain,
                                                      const std::optional<std::string>& account);

// ---- connected sites ----

// Connects a site under the active client; a site already connected (under any client) is
// answered as stored, and a site of the account itself is answered with added_at 0 and not stored.
Result<clients::ConnectedSite> add_connected_site(shell::App& app, std::string_view domain, std::string_view name);
// Removes a connected site and its connector's token; clears the slot when it was active.
Result<void> remove_connected_site(shell::App& app, std::string_view domain);
// The remembered active site of an account, canonical; nothing for an invalid account id.
std::optional<std::string> saved_active_site(shell::App& app, std::string_view account);

}  // namespace qir::site_scope
