#pragma once
// MCP servers: the live servers (`McpState`), the folders a filesystem server may serve,
// supervision entry points, the application's own server programs and secret masking.
#include "core/result.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

// A stdio server's operating-system process.
struct ChildProcess {
    pid_t pid = -1;
    bool reaped = false;       // waited for; its pid may belong to someone else now
    bool kill_on_drop = true;  // killed when the server record goes away
};

struct LiveMcpServer {
    std::string id;
    std::string name;
    std::string fingerprint;             // of the configuration it was started from
    std::vector<std::string> argv;       // stdio: the launch command and its arguments
    std::vector<std::string> env_names;  // stdio: names of the environment entries given
    std::vector<std::string> tool_names; // in the order the server listed them
    std::optional<ChildProcess> child;   // stdio servers only
};

// Registered empty by the start-up step. Tool calls hold the lock for their whole duration.
struct McpState {
    std::mutex lock;  // guards servers
    std::map<std::string, LiveMcpServer> servers;  // server id -> live server
};

// Absent before the start-up step registered it.
std::shared_ptr<McpState> mcp_state(shell::App& app);

// For the exit request: when nobody holds the lock at this moment, sends SIGKILL to every
// child that has not been reaped (failures ignored) and answers true; a busy lock is left
// alone and answers false.
bool kill_children_if_free(McpState& state);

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

}  // namespace qir::mcp
