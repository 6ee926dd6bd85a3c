#pragma once
// MCP servers: the client (connect, list and call tools, stop), the live servers
// (`McpState`), the effective server configuration, the folders a filesystem server may
// serve, supervision entry points, the application's own server program and secret masking.
#include "core/result.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

// The effective configuration of one server (see mcp_config.hpp for how it is computed).
struct McpServerConfig {
    std::string id;
    std::string name;
    std::string transport;  // "stdio", "http" or "sse"
    std::string command;
    std::vector<std::string> args;
    std::string url;
    std::string fingerprint;  // config_fingerprint of transport, command, args, url, env
    std::map<std::string, std::string> env;
    bool packaged = false;  // a stored argument named one of the application's connector scripts
};

enum class Hint { Unknown, True, False };
struct ToolHints {
    Hint read_only_hint = Hint::Unknown;
    Hint destructive_hint = Hint::Unknown;
};

struct McpContent {
    std::string type;
    std::optional<std::string> text;
};
struct McpToolResult {
    std::vector<McpContent> content;
    bool is_error = false;
};

// The transport of a live server and its state (stdio child and pipes, HTTP session, SSE
// stream); defined beside the transports.
class McpConnection;
struct ConnectionDeleter {
    void operator()(McpConnection* connection) const;
};
using ConnectionPtr = std::unique_ptr<McpConnection, ConnectionDeleter>;

enum class TransportKind { Stdio, Sse, Http };

struct LiveMcpServer {
    ConnectionPtr connection;
    std::string id;
    std::vector<ToolDefinition> tools;  // in the order the server listed them
    std::string name;
    std::string fingerprint;             // of the configuration it was started from
    std::vector<std::string> argv;       // stdio: the launch command and its arguments
    std::vector<std::string> env_names;  // stdio: names of the environment entries given
    std::map<std::string, ToolHints> annotations;

    TransportKind transport() const;
};

// Registered empty by the start-up step. Tool calls hold the lock for their whole duration,
// so no connection ever has two requests in flight.
struct McpState {
    std::mutex lock;  // guards servers
    std::map<std::string, LiveMcpServer> servers;  // server id -> live server
};

// Absent before the start-up step registered it.
std::shared_ptr<McpState> mcp_state(shell::App& app);

// ---- the client ----

// Connects by the configuration's transport ("sse", "http", anything else: a stdio launch),
// performs the handshake and lists the tools. Does not touch McpState.
Result<LiveMcpServer> connect_server(shell::App& app, const McpServerConfig& config);
// Calls one tool; the caller holds the server exclusively. A stop request abandons the wait
// (no cancel notice is sent; a late reply is dropped by the next wait).
Result<McpToolResult> call_tool(LiveMcpServer& server, const std::string& tool, const nlohmann::json& arguments, std::stop_token stop = {});
// Kills a stdio server's process group and reaps it; nothing for HTTP and SSE.
void stop_server_process(LiveMcpServer& server);
// The tools (in order) and the hints by name from a tools/list reply.
std::pair<std::vector<ToolDefinition>, std::map<std::string, ToolHints>> parse_tool_list(const nlohmann::json& reply);
// The result of a tools/call reply.
McpToolResult extract_tool_result(const nlohmann::json& reply);
// Replaces the record of that id; the record it replaced, if any, for the caller to release.
std::optional<LiveMcpServer> insert_live_server(std::map<std::string, LiveMcpServer>& servers, const std::string& id, LiveMcpServer server);

// Before a classified call runs: the tool must still be offered, the server must still be the
// one captured when the call was classified (id, configuration fingerprint, command line and
// environment names), and a call the user did not approve must still need no approval on the
// live server. None when it may run, else the refusal text.
std::optional<std::string> recheck_server_identity(const std::string& server_id, const LiveMcpServer& live,
                                                   const std::optional<approval_gate::ServerIdentity>& identity, bool already_approved,
                                                   const std::string& tool, const std::vector<std::filesystem::path>& managed_dirs);

// True for an https URL, or http to localhost, 127.0.0.1 or [::1].
bool is_https_or_loopback(std::string_view url);
// "wordpress-site" or "wordpress-site@…".
bool is_wordpress_site_server(std::string_view id);
// Tool calls now running on WordPress-site servers.
extern std::atomic<std::uint64_t> WORDPRESS_CALLS_IN_FLIGHT;

// For the exit request: when nobody holds the lock at this moment, kills the process group
// of every stdio server (failures ignored) and answers true; a busy lock is left alone.
bool kill_children_if_free(McpState& state);

// ---- folders, supervision, the application's own program, secrets ----

// The folders a filesystem server may serve: the allowed roots (fs_scope::allowed_roots)
// without the filesystem root, the home folder and its ancestors. Never fails.
std::vector<std::string> filesystem_roots(shell::App& app);
// The same filter over given roots (home: the home folder, when known).
std::vector<std::string> filesystem_roots_from(const std::vector<std::string>& allowed_roots,
                                               const std::optional<std::filesystem::path>& home);

// Restarts enabled servers that died and announces "mcp-server-status".
Result<void> health_check(shell::App& app);
// Starts the configured servers and restarts the changed ones.
Result<void> reconcile_servers(shell::App& app);

// The application's own server (Murmex) and where its program is installed.
inline constexpr std::string_view MURMEX_ID = "murmex";
inline constexpr std::string_view MURMEX_FILE = "qir-murmex";
// <data folder>/mcp-binaries/<id>/<file>; nothing for a server that is not the application's own.
std::optional<std::filesystem::path> server_program_path(shell::App& app, std::string_view server_id);
// True only for "murmex" with its program file present; no version or digest test.
bool is_bundled_installed(shell::App& app, std::string_view server_id);

// Masks configured secret values (of names that look secret, 8 bytes or more once trimmed)
// and the known vendor token forms with "***". Never fails.
std::string redact_secrets(std::string_view text, const std::map<std::string, std::string>& secrets);
// The vault entry "mcp.{server id}.{variable}".
std::optional<std::string> read_server_secret(const std::string& server_id, const std::string& variable);
// Removes that entry; a failure is only logged.
void delete_server_secret(const std::string& server_id, const std::string& variable);

}  // namespace qir::mcp
