#pragma once
// Which tool calls need the owner's approval before they run, and which live MCP server owns
// a tool. A fixed set of name tables and rules with no settings of its own: built-in tools
// (the "qir_" names and the gateway tool table's rows) are judged by name, tools of MCP
// servers by the kind of server and the server's own annotations, WordPress-site servers
// also by the run origin. Approved or free MCP calls reach their server through one guarded
// path that checks again, at the moment of the call, that the server is the one classified.
#include "core/result.hpp"
#include "mcp/mcp.hpp"
#include "tools/approval_gate.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::tool_policy {

// ---- name tables (exact, case-sensitive comparisons of whole texts) ----

// A word of an MCP tool name found here makes the call need approval.
inline constexpr std::array<std::string_view, 70> APPROVAL_VERBS{
    "create",  "update",  "delete",  "remove",  "set",     "send",   "submit",  "write",    "add",     "post",
    "put",     "move",    "rename",  "install", "exec",    "execute", "run",    "start",    "stop",    "cancel",
    "approve", "pay",     "transfer", "upload", "publish", "replace", "restore", "edit",    "modify",  "patch",
    "drop",    "kill",    "destroy", "purge",   "clear",   "reset",  "insert",  "save",     "deploy",  "merge",
    "push",    "commit",  "archive", "trash",   "invite",  "share",  "grant",   "revoke",   "enable",  "disable",
    "refund",  "charge",  "purchase", "draft",  "reply",   "forward", "launch", "click",    "call",    "invoke",
    "trigger", "sync",    "import",  "apply",   "toggle",  "schedule", "upsert", "book",    "order",   "assign",
};
// The verbs that mark a built-in tool name as changing something: the first 27 approval verbs.
inline constexpr std::span<const std::string_view> CHANGING_VERBS{APPROVAL_VERBS.data(), 27};
inline constexpr std::array<std::string_view, 12> READ_WORDS{
    "get", "list", "read", "search", "query", "fetch", "status", "show", "describe", "count", "check", "view",
};
inline constexpr std::array<std::string_view, 13> READ_PREFIXES{
    "get_",      "list_",     "read_",         "check_",           "search_",       "query_",       "fetch_",
    "adobe_list", "adobe_get", "ps_get_layers", "ai_get_artboards", "ai_get_layers", "id_get_pages",
};
// Built-in tools that only read.
inline constexpr std::array<std::string_view, 16> READ_TOOLS{
    "qir_read_file",   "qir_list_directory",        "qir_search_packs", "qir_get_pack_details",
    "qir_rewind_query", "qir_rewind_snapshot",      "qir_get_interaction_stats", "qir_get_patterns",
    "qir_suggest_pack", "qir_update_task_progress", "qir_screenshot",   "qir_find_tools",
    "ui_query",        "ui_find",                   "ui_wait_for",      "window_list",
};
// Built-in tools that change something yet never ask: they only open or show things.
inline constexpr std::array<std::string_view, 5> OPENER_TOOLS{
    "open_url", "qir_open_url", "open_application", "qir_launch_app", "show_notification",
};

// The kind of private data a read tool exposes.
enum class PrivateReadKind : std::uint8_t { Screen = 0, ActivityHistory = 1, Clipboard = 2, SelectedText = 3, OpenDocument = 4 };
// "your screen", "your activity history", "your clipboard", "the text you selected", "the open document".
std::string_view private_read_label(PrivateReadKind kind);

inline constexpr std::array<std::pair<std::string_view, PrivateReadKind>, 9> PRIVATE_READ_TOOLS{{
    {"qir_screenshot", PrivateReadKind::Screen},
    {"ui_query", PrivateReadKind::Screen},
    {"window_list", PrivateReadKind::Screen},
    {"qir_rewind_query", PrivateReadKind::ActivityHistory},
    {"qir_rewind_snapshot", PrivateReadKind::ActivityHistory},
    {"get_clipboard", PrivateReadKind::Clipboard},
    {"qir_clipboard_get", PrivateReadKind::Clipboard},
    {"get_selected_text", PrivateReadKind::SelectedText},
    {"read_document_content", PrivateReadKind::OpenDocument},
}};

// The approval class of an MCP server.
enum class ServerKind : std::uint8_t { Packaged = 0, CustomRunner = 1, Other = 2 };

// ---- predicates (pure, no locks) ----

// True when the name begins with "qir_" or is, byte for byte, a row of the gateway tool
// table. Catalogue tools without the prefix ("ui_query", "open_url", ...) are not.
bool is_builtin_tool(std::string_view name);
// Whether a built-in tool may change something (its gateway row's flag, the read tables, then
// the verbs among the name's "_"-separated pieces).
bool builtin_may_change(std::string_view name);
std::optional<PrivateReadKind> private_read_kind(std::string_view name);
// May change and is no opener, or exposes private data.
bool builtin_needs_approval(std::string_view name);
// Whether a call of this tool name leaves audit records: it may change something, it is one
// of the opener tools, or it reads private data.
bool mcp_call_is_audited(std::string_view tool);

// The words of an MCP tool name: "_" put between a lower-case letter or digit and the capital
// after it, cut at blanks, "-", ".", "/" and "_" (empty pieces kept), ASCII lower-cased.
std::vector<std::string> tool_name_words(std::string_view name);

// `command_line` is the launch command and its arguments, or empty when the server's
// environment names a denied variable (denied_env_var below).
ServerKind server_kind(std::string_view server_id, const std::vector<std::string>& command_line,
                       const std::vector<std::filesystem::path>& managed_dirs);
bool needs_approval(ServerKind kind, std::string_view tool, mcp::Hint read_only_hint, mcp::Hint destructive_hint);

// What the WordPress-site rule reads about a run origin, gathered once per decision.
struct SiteFacts {
    std::optional<std::string> job_site = {};      // the remote job's site when the origin belongs to it
    bool unattended = false;                       // nobody watches the run
    bool remote_job_origin = false;                // "remote-job-…", or the gateway during a remote-job engine run
    std::optional<std::string> running_site = {};  // the site of the remote job running now
    std::optional<std::string> active_site = {};   // the site the user has open
};
SiteFacts site_facts(std::string_view origin);
bool wordpress_site_refused(std::string_view server_id, const SiteFacts& facts);
// True when a call to that server must be refused for that run origin.
bool wordpress_site_refused(std::string_view server_id, std::string_view origin);

// ---- classification against the live servers ----

struct ToolClassification {
    std::optional<mcp::ServerIdentity> server;  // none for built-in tools and names no live server offers
    bool needs_approval = false;
};

// For the engine loops: built-in names by name alone (no lock), others on every live server.
ToolClassification classify_tool_call(shell::App& app, std::string_view tool);
// For a call addressed to one server (tool runner, MCP commands, automations).
ToolClassification classify_mcp_tool(shell::App& app, std::string_view server_id, std::string_view tool);
// `server_filter` empty: every live server. The owner is the holder with the smallest id;
// approval is asked when any holder's kind and hints ask.
ToolClassification classify_on_servers(shell::App& app, std::string_view server_filter, std::string_view tool);

// ---- the guarded call ----

inline constexpr std::string_view SERVER_NOT_RUNNING = "MCP server '{}' is not running";
inline constexpr std::string_view WORDPRESS_REFUSED =
    "Scheduled tasks and phone jobs can't use a site's WordPress connection: they aren't tied to a site. "
    "Tell the user to ask from QIR's chat with that site open.";

// Runs one MCP call for an engine: none when the classification names no server (the caller
// reports the tool as unavailable), else the guarded call's result or failure.
Result<std::optional<mcp::McpToolResult>> call_mcp_tool_for_engine(shell::App& app, const std::string& tool, const nlohmann::json& arguments,
                                                                   std::string_view origin, const ToolClassification& classification,
                                                                   bool approved, bool audited);
// A caller's own check of the looked-up server (nullptr when none is live), made under the
// same hold as the call: none lets the call go on, a text refuses it.
using LiveServerCheck = std::function<std::optional<std::string>(const mcp::LiveMcpServer* live)>;
// Holds the server's own lock from the lookup until the call returns, so calls to one server
// run one at a time while other servers stay free: the caller's check passes, the server must
// be live, the origin may use it, and it must still be the server that was classified.
Result<mcp::McpToolResult> guarded_mcp_tool_call(shell::App& app, const std::string& server_id, const std::string& tool,
                                                 const nlohmann::json& arguments, std::string_view origin,
                                                 const std::optional<mcp::ServerIdentity>& identity, bool approved, bool audited,
                                                 const LiveServerCheck& check = {});

// ---- the launch policy's view of a server ----

// The application's own server folders: <data>/"mcp-binaries" (server programs) and
// <data>/"mcp-servers" (connector scripts), relative when the data folder is unknown.
std::vector<std::filesystem::path> managed_mcp_dirs(shell::App& app);

// The command line unchanged, or empty when one of the environment names (upper-cased) is
// PATH, NODE_OPTIONS, NODE_PATH, NODE_REPL_EXTERNAL_MODULE, LD_PRELOAD, LD_LIBRARY_PATH,
// LD_AUDIT or begins with "DYLD_" (five characters or more).
std::vector<std::string> denied_env_var(std::vector<std::string> command_line, const std::vector<std::string>& env_names);

// True when the path is absolute, has the .mjs extension when required, resolves inside the
// resolved folder and is a regular file.
bool script_inside_dir(const std::string& path, const std::filesystem::path& folder, bool require_mjs);

// True when the command line is one of the application's own packaged server launches:
// node with one connector script in the second managed folder, or one of the application's
// own server programs (first managed folder) run without arguments.
bool check_runner_command(const std::vector<std::string>& command_line, const std::vector<std::filesystem::path>& managed_dirs);

// ---- what an automation may approve in advance ----

// A live server as the automation consent sees it, copied while the servers are looked at.
struct LiveServerSnapshot {
    std::string id;
    std::string name;
    std::string signature;                  // the configuration fingerprint it was started with
    std::vector<std::string> command_line;  // empty for HTTP and SSE servers
    std::vector<std::string> tool_names;    // in the server's order
    std::map<std::string, mcp::ToolHints> annotations;
    std::vector<std::string> env_names;
};
LiveServerSnapshot snapshot_of(const mcp::McpServerInfo& server);

struct ServerDescription {
    std::string name;
    std::string fingerprint;  // mcp::server_fingerprint of the signature and the command line
    std::vector<std::string> tool_names;
    ServerKind kind = ServerKind::Other;
    std::vector<std::string> changing_tools;  // the tool names that need approval, in order
    // Why the server can never be approved in advance: started through a package runner
    // without a fixed version, or another command that is not one of the application's own.
    std::optional<std::string> launch_description;
};
// By server id (a later snapshot of an id replaces an earlier one). Hashes program files:
// run it as blocking work.
std::map<std::string, ServerDescription> describe_live_servers(const std::vector<LiveServerSnapshot>& servers,
                                                               const std::vector<std::filesystem::path>& managed_dirs);

}  // namespace qir::tool_policy
