#pragma once
// The secret settings of MCP servers: one vault entry "mcp.{server id}.{variable}" per secret
// variable, never the settings document (a server's entry only names them in "secureKeys").
// The one copy allowed between servers: the unassigned WordPress connection's access token to
// the WordPress server of one of the user's sites.
//
// A variable name is a shell variable name, [A-Za-z_][A-Za-z0-9_]*: server ids hold dots
// ("wordpress-site@a.b"), so a dotted variable could name another server's entry and carry
// one server's secret into the environment of another.
#include "core/result.hpp"
#include "storage/clients.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

inline constexpr std::string_view WORDPRESS_TOKEN_VARIABLE = "MCP_AUTH_TOKEN";

bool is_valid_variable_name(std::string_view name);
// "mcp.{server id}.{variable}", or the refusal for a variable name outside the rule.
Result<std::string> server_secret_entry(std::string_view server_id, std::string_view variable);

// Writes the entry; the vault's failure text, or the refusal of the variable name.
Result<void> store_credential(const std::string& server_id, const std::string& variable, const std::string& value);
// The entry's value; none when absent, unreadable, or the variable name is refused.
std::optional<std::string> read_server_secret(const std::string& server_id, const std::string& variable);
bool has_server_secret(const std::string& server_id, const std::string& variable);
// Removes the entry; a failure is only logged.
void delete_server_secret(const std::string& server_id, const std::string& variable);

// For the first entry whose "id" is this text: its "url" trimmed ("" when absent or not a
// text); none when no entry has that id.
std::optional<std::string> server_url_in_settings(const nlohmann::json& servers, std::string_view server_id);
// The token, or "No saved token to copy.".
Result<std::string> require_saved_token(const std::optional<std::string>& token);
// Both texts normalise to a site domain, and the same one.
bool same_site_domain(std::string_view a, std::string_view b);

// What the copy reads of the world, gathered by the command.
struct CopyContext {
    nlohmann::json servers;  // "mcpServers" of the settings; null when absent
    std::vector<clients::ClientRecord> clients;
    std::vector<clients::ConnectedSite> connected;
    std::optional<std::string> client_id;  // the selected business client
};
// The eight checks of the copy in order; the first refusal or failure is the answer.
Result<void> copy_credential(const CopyContext& context, const std::string& from_server, const std::string& to_server,
                             const std::string& key);

// ---- the commands' bodies ----

// The keys, in the given order, that have a vault entry.
std::vector<std::string> check_credentials(const std::string& server_id, const std::vector<std::string>& keys);
// Deletes every listed key's entry; failures are only logged.
void delete_server_credentials(const std::string& server_id, const std::vector<std::string>& keys);
CopyContext copy_context(shell::App& app);

}  // namespace qir::mcp
