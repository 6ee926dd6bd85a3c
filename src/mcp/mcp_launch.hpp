#pragma once
// The launch of a stdio MCP server: the policy checks that run before anything is spawned
// (blocked programs, shell-injection patterns, the shape and digests of the application's own
// connector scripts, the program's resolution, the filesystem server's folders), the child's
// environment, and the start with its handshake.
#include "core/result.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/shim_launch.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

inline constexpr const char* FILESYSTEM_PLACEHOLDER = "qir-filesystem-empty";

bool is_bare_node(std::string_view command);
bool has_path_separator(std::string_view text);
// Trimmed, the last piece after "/" or "\", lower case, one ".exe" or ".cmd" removed.
std::string launcher_base_name(std::string_view command);

// The connector script names the application ships, in table order.
const std::vector<std::string>& connector_script_names();
// The digest pinned for a shipped connector script; none for other names and for scripts
// this build does not carry.
std::optional<std::string> pinned_connector_digest(std::string_view file_name);
using PinLookup = std::function<std::optional<std::string>(std::string_view file_name)>;
// For one of the application's connector scripts that is not carried (`pins` has no digest
// for it; the build's own pins by default): the sentence that the server `name` cannot run
// here and what the user can do instead; none for any other file.
std::optional<std::string> unshipped_connector(std::string_view name, std::string_view file_name, const PinLookup& pins = pinned_connector_digest);

// SHA-256 of the whole file as lowercase hexadecimal, or none when it cannot be read.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path);
// A regular file named "node" beside the application's executable.
std::optional<std::filesystem::path> node_beside_app();
std::optional<std::string> find_system_node();

// The argument list of a filesystem server limited to permitted folders.
std::vector<std::string> restrict_filesystem_args(const std::vector<std::string>& args, const std::vector<std::string>& roots,
                                                  const std::string& placeholder, const std::function<bool(const std::string&)>& is_folder);

// The folders handed to a filesystem server at its start (replaced whole by each refresh).
void set_filesystem_server_roots(std::vector<std::string> roots);
std::vector<std::string> filesystem_server_roots();
void refresh_filesystem_roots(shell::App& app);

// Why the app-data copy of a packaged connector script was refused, by its path.
void record_connector_refusal(const std::string& path, std::optional<std::string> reason);
std::optional<std::string> connector_refusal(const std::string& path);

// What the checks need from the machine; `from_machine` fills it from this computer.
struct LaunchContext {
    PinLookup pins;
    std::function<std::optional<std::string>(std::string_view name)> find_cli;
    std::optional<std::string> node_beside_app;
    std::optional<std::string> system_node;
    std::vector<std::string> filesystem_roots;
    std::string placeholder;  // the folder a filesystem server gets when no other qualifies
    static LaunchContext from_machine();
};

struct LaunchPlan {
    std::string program;                  // what is spawned
    std::vector<std::string> argv;        // the command and its arguments after the cmd /c unwrap
    std::vector<std::string> child_args;  // the arguments the child gets
};
// Rules 1 to 8 of the launch policy; a refusal is the start's failure.
Result<LaunchPlan> plan_launch(const McpServerConfig& config, const LaunchContext& context);
// The child's launch: program, arguments, PATH, environment (minimal for servers other than
// the application's packaged ones), the scrubs, and the digest check of packaged scripts.
Result<shim_launch::LaunchCommand> build_launch(const McpServerConfig& config, const LaunchPlan& plan, const LaunchContext& context);

// The stdio start with a given context (the application's uses LaunchContext::from_machine).
Result<LiveMcpServer> start_stdio_server(const McpServerConfig& config, const LaunchContext& context);
// The same with the launch context of the running application.
Result<LiveMcpServer> start_stdio_server(shell::App& app, const McpServerConfig& config);

// initialize, initialized and tools/list over a started stdio connection (mcp_connection.hpp).
struct StdioConnection;
Result<std::pair<std::vector<ToolDefinition>, std::map<std::string, ToolHints>>> stdio_handshake(StdioConnection& connection,
                                                                                                  const std::string& name);

}  // namespace qir::mcp
