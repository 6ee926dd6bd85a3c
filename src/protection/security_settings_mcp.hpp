#pragma once
// The security review of the MCP servers in the interface's settings document: the servers
// a new version turns on or changes, and those it turns off or changes.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qir::security_settings {

// One entry of the settings document's "mcpServers" as the review sees it.
struct McpServerReview {
    std::string id;
    bool enabled = false;
    std::string transport = "stdio";
    std::string command;
    std::vector<std::string> args;
    std::string url;
    std::map<std::string, std::string> envVars;  // non-empty texts; app-provided names left out
    std::set<std::string> secureKeys;
};
// Transport, command, args, url, envVars and secureKeys all equal.
bool identical(const McpServerReview& a, const McpServerReview& b);

struct KnownMcpServer {
    std::string_view id;
    std::string_view transport;
    std::string_view command;
    std::vector<std::string_view> args;
    std::optional<std::string_view> url;
    std::vector<std::string_view> secure_keys;
    std::vector<std::string_view> app_env;
    bool core = false;
    bool catalogue_form_allowed = false;
    bool site_bridge = false;
    bool user_arguments = false;
};
// The catalogue entry of a server id; "wordpress-site@<canonical domain>" is looked up as
// "wordpress-site".
const KnownMcpServer* known_mcp_server(std::string_view id);
bool matches_catalogue(const KnownMcpServer& entry, const McpServerReview& form);
// The servers of a settings document; none when it is absent, unreadable or has no list.
std::vector<McpServerReview> mcp_servers(std::optional<std::string_view> document);
// Ids of servers turned on or changed, in the new document's order.
std::vector<std::string> mcp_servers_on_or_changed(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc);
// Ids of servers turned off or changed, in the old document's order.
std::vector<std::string> mcp_servers_off_or_changed(std::optional<std::string_view> old_doc, std::optional<std::string_view> new_doc);
// Where the servers turned on or changed stand: their positions among the object entries of
// the new document's "mcpServers" (the order in which mcp_servers reads them). Several
// entries may share an id, so the id alone does not tell which entry the owner must judge.
std::vector<std::size_t> mcp_positions_on_or_changed(std::optional<std::string_view> old_doc,
                                                     std::optional<std::string_view> new_doc);

}  // namespace qir::security_settings
