#pragma once
// Which tools the application itself carries out.
#include <array>
#include <string_view>

namespace qir::tool_policy {

// The gateway tool table's tool names, in table order: tools the application implements
// and offers to every engine and through the local MCP gateway.
inline constexpr std::array<std::string_view, 14> GATEWAY_TOOL_NAMES{
    "torvan_read",           "torvan_write",          "torvan_api_schema",       "ableton_status",
    "ableton_install_producer_pal", "qir_background_task", "kestrum_status",    "kestrum_read_evidence",
    "kestrum_read_acceptance", "kestrum_intake_run",  "kestrum_run_ticket",      "kestrum_test_run",
    "kestrum_ship",          "kestrum_done",
};

// True when the name begins with "qir_" or is, byte for byte, a row of the gateway tool
// table. Catalogue tools without the prefix ("ui_query", "open_url", ...) are not.
bool is_builtin_tool(std::string_view name);

}  // namespace qir::tool_policy

#include <filesystem>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::tool_policy {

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

}  // namespace qir::tool_policy
