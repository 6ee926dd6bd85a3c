#pragma once
// One MCP server as its transports build it and the client calls it: the configuration it is
// started from, what it offers, its live connection, the reading of its tools/list and
// tools/call replies, the address rules, and the folders a filesystem server may serve.
// Kept below the client (mcp.hpp) and the
// transports, which both use it.
#include "mcp/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// What a live server offers and how it was started.
struct McpServerInfo {
    std::string id;
    std::vector<ToolDefinition> tools;  // in the order the server listed them
    std::string name;
    std::string fingerprint;             // of the configuration it was started from
    std::vector<std::string> argv;       // stdio: the launch command and its arguments
    std::vector<std::string> env_names;  // stdio: names of the environment entries given
    std::map<std::string, ToolHints> annotations;
};

struct LiveMcpServer : McpServerInfo {
    ConnectionPtr connection;

    TransportKind transport() const;
};

// SHA-256 (lowercase hexadecimal) of {"args","command","env","transport","url"} written compactly.
std::string config_fingerprint(const std::string& transport, const std::string& command, const std::vector<std::string>& args,
                               const std::string& url, const std::map<std::string, std::string>& env);

// True for an https URL, or http to localhost, 127.0.0.1 or [::1].
bool is_https_or_loopback(std::string_view url);
// "wordpress-site" or "wordpress-site@…".
bool is_wordpress_site_server(std::string_view id);

// The tools (in order) and the hints by name from a tools/list reply.
std::pair<std::vector<ToolDefinition>, std::map<std::string, ToolHints>> parse_tool_list(const nlohmann::json& reply);
// The result of a tools/call reply.
McpToolResult extract_tool_result(const nlohmann::json& reply);

// The folders a filesystem server may serve: the allowed roots (fs_scope::allowed_roots)
// without the filesystem root, the home folder and its ancestors. Never fails.
std::vector<std::string> filesystem_roots(shell::App& app);
// The same filter over given roots (home: the home folder, when known).
std::vector<std::string> filesystem_roots_from(const std::vector<std::string>& allowed_roots,
                                               const std::optional<std::filesystem::path>& home);

}  // namespace qir::mcp
