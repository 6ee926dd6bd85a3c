#include "mcp/mcp_launch.hpp"

#include "core/log.hpp"
#include "core/program_paths.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/secret_mask.hpp"
#include "mcp/mcp_wire.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>
#include <connector_pins.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::mcp {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* UNWRAPPED = "MCP server '{}': unwrapped 'cmd /c' launcher";
constexpr const char* BLOCKED = "MCP server command '{}' is blocked for security. Only npm/npx/node/deno/bun executables are allowed.";
constexpr const char* INJECTION = "MCP server argument contains shell injection pattern: '{}'";
constexpr const char* CONNECTOR_MISSING =
    "{} for '{}': {}. Reinstall QIR to restore its built-in tools, or fix the path in the server's settings.";
constexpr const char* NOT_ON_COMPUTER = "{} is not on this computer";
constexpr const char* NOT_SHIPPED =
    "{} is not available in this build: its connector script {} does not ship with it. Switch it off, or add an MCP server of your own "
    "that does the same.";
constexpr const char* BUILTIN_REFUSED = "Refused to start a built-in connector: {}. Reinstall QIR or reset the server in Connections.";
constexpr const char* COMMAND_MUST_BE_NODE = "its command must be node";
constexpr const char* NO_SCRIPT = "no connector script";
constexpr const char* FIRST_ARG_SCRIPT = "its first argument must be one of QIR's packaged connector scripts";
constexpr const char* EXTRA_ARGS = "it has extra arguments (node flags are not allowed)";
constexpr const char* NODE_REQUIRED =
    "{} to start '{}', and QIR couldn't find it. Reinstall QIR (it includes Node.js), or install Node.js LTS from https://nodejs.org/{}, "
    "then retry.";
constexpr const char* SCRIPT_CHANGED =
    "{} for '{}': {} changed after it was checked and does not match this version of QIR. Reinstall QIR to restore its built-in tools.";
constexpr const char* FILE_MISSING = "Connector file missing";
constexpr const char* SPAWN_FAILED = "Failed to spawn MCP server '{}': {}";
constexpr const char* INIT_FAILED = "MCP server '{}' init failed: {}";
constexpr const char* STARTED = "MCP server '{}' started (stdio) with {} tools";
constexpr int STDERR_SETTLE_MS = 300;

constexpr std::array<std::string_view, 6> UNWRAPPABLE{"npx", "npm", "node", "deno", "bun", "uvx"};
constexpr std::string_view UNWRAP_STOPPERS = "\n\r%&<>^|";
constexpr std::array<std::string_view, 37> BLOCKED_PROGRAMS{
    "bash", "sh",   "zsh",   "fish",  "csh",   "ksh",    "dash",  "rm",  "rmdir", "del",  "curl",       "wget",       "python",
    "python3", "ruby", "perl", "sudo",  "su",    "doas",   "chmod", "chown", "dd",  "mkfs", "nc",         "ncat",       "netcat",
    "socat", "eval", "exec", "cmd",   "powershell", "pwsh", "wscript", "cscript", "mshta", "wsl", "certutil"};
constexpr std::array<std::string_view, 5> WINDOWS_SUFFIXES{".exe", ".cmd", ".bat", ".com", ".ps1"};
constexpr std::array<std::string_view, 5> SCRUBBED{"NODE_OPTIONS", "NODE_PATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"};
constexpr std::array<std::string_view, 4> GIT_VARIABLES{"GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES", "GIT_COMMON_DIR"};
// What a third-party server gets of the application's own environment.
constexpr std::array<std::string_view, 4> PASSED_THROUGH{"HOME", "USER", "LANG", "TMPDIR"};

// The application's connector scripts. Each is pinned to the digest of the file the build
// ships; of them this build ships only the custom-automation runner, so no other is accepted.
struct ConnectorPin {
    std::string_view file;
    std::string_view sha256;
};
constexpr std::array<ConnectorPin, 8> CONNECTOR_PINS{{
    {"adobe-creative-cloud.mjs", ""},
    {"custom-runner.mjs", build_settings::CUSTOM_RUNNER_SHA256},
    {"google-ads.mjs", ""},
    {"google-insights.mjs", ""},
    {"linkedin-ads.mjs", ""},
    {"meta-ads.mjs", ""},
    {"system-automation.mjs", ""},
    {"web-search.mjs", ""},
}};

std::mutex g_roots_lock;  // guards g_roots
std::vector<std::string> g_roots;
std::mutex g_refusals_lock;  // guards g_refusals
std::map<std::string, std::string> g_refusals;

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

std::string blocked_name(const std::string& command) {
    std::string name = qir::text::ascii_lower(fs::path(command).filename().string());
    for (std::string_view suffix : WINDOWS_SUFFIXES)
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    return name;
}

bool has_injection(const std::string& arg) {
    if (arg.find("$(") != std::string::npos || arg.find('`') != std::string::npos) return true;
    return arg.find('|') != std::string::npos && arg.find("sh") != std::string::npos;
}

std::string node_required(const std::string& name) { return fmt::format(NODE_REQUIRED, "Node.js is required", name, ""); }

}  // namespace

bool has_path_separator(std::string_view text) { return text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos; }

bool is_bare_node(std::string_view command) {
    std::string_view trimmed = util::trim_ascii(command);
    if (has_path_separator(trimmed)) return false;
    return qir::text::equal_ignoring_ascii_case(trimmed, "node") || qir::text::equal_ignoring_ascii_case(trimmed, "node.exe");
}

std::string launcher_base_name(std::string_view command) {
    std::string_view trimmed = util::trim_ascii(command);
    std::size_t cut = trimmed.find_last_of("/\\");
    std::string name = qir::text::ascii_lower(std::string(cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1)));
    for (std::string_view suffix : {std::string_view(".exe"), std::string_view(".cmd")})
        if (name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            break;
        }
    return name;
}

const std::vector<std::string>& connector_script_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const ConnectorPin& pin : CONNECTOR_PINS) out.emplace_back(pin.file);
        return out;
    }();
    return names;
}

std::optional<std::string> pinned_connector_digest(std::string_view file_name) {
    for (const ConnectorPin& pin : CONNECTOR_PINS)
        if (pin.file == file_name && !pin.sha256.empty()) return std::string(pin.sha256);
    return std::nullopt;
}

std::optional<std::string> unshipped_connector(std::string_view name, std::string_view file_name, const PinLookup& pins) {
    const auto& known = connector_script_names();
    if (std::find(known.begin(), known.end(), file_name) == known.end() || pins(file_name)) return std::nullopt;
    return fmt::format(NOT_SHIPPED, name, file_name);
}

std::optional<std::string> file_sha256_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0) EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::optional<fs::path> node_beside_app() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    fs::path node = exe.parent_path() / "node";
    if (fs::is_regular_file(node, ec)) return node;
    return std::nullopt;
}

std::optional<std::string> find_system_node() { return program_paths::find_program("node"); }

std::vector<std::string> restrict_filesystem_args(const std::vector<std::string>& args, const std::vector<std::string>& roots,
                                                  const std::string& placeholder, const std::function<bool(const std::string&)>& is_folder) {
    auto server = std::find_if(args.begin(), args.end(), [](const std::string& arg) { return arg.find("server-filesystem") != std::string::npos; });
    if (server == args.end()) return args;
    std::vector<std::string> leading(args.begin(), server + 1);
    std::vector<std::string> folders;
    for (auto it = server + 1; it != args.end(); ++it) {
        if (!it->empty() && it->front() == '-') {
            leading.push_back(*it);
            continue;
        }
        if (fs_scope::is_too_broad_root(*it) || !fs_scope::is_within_roots(*it, roots)) continue;
        if (std::find(folders.begin(), folders.end(), *it) == folders.end()) folders.push_back(*it);
    }
    if (folders.empty())
        for (const std::string& root : roots)
            if (!fs_scope::is_too_broad_root(root) && is_folder(root) && std::find(folders.begin(), folders.end(), root) == folders.end())
                folders.push_back(root);
    if (folders.empty()) folders.push_back(placeholder);
    leading.insert(leading.end(), folders.begin(), folders.end());
    return leading;
}

void set_filesystem_server_roots(std::vector<std::string> roots) {
    std::lock_guard guard(g_roots_lock);
    g_roots = std::move(roots);
}

std::vector<std::string> filesystem_server_roots() {
    std::lock_guard guard(g_roots_lock);
    return g_roots;
}

void refresh_filesystem_roots(shell::App& app) { set_filesystem_server_roots(filesystem_roots(app)); }

void record_connector_refusal(const std::string& path, std::optional<std::string> reason) {
    std::lock_guard guard(g_refusals_lock);
    if (reason) g_refusals[path] = std::move(*reason);
    else g_refusals.erase(path);
}

std::optional<std::string> connector_refusal(const std::string& path) {
    std::lock_guard guard(g_refusals_lock);
    auto it = g_refusals.find(path);
    if (it == g_refusals.end()) return std::nullopt;
    return it->second;
}

LaunchContext LaunchContext::from_machine() {
    LaunchContext context;
    context.pins = pinned_connector_digest;
    context.find_cli = [](std::string_view name) { return program_paths::find_program(name); };
    if (auto beside = mcp::node_beside_app()) context.node_beside_app = beside->string();
    context.system_node = find_system_node();
    context.filesystem_roots = filesystem_server_roots();
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    context.placeholder = ((ec ? fs::path("/tmp") : temp) / FILESYSTEM_PLACEHOLDER).string();
    return context;
}

Result<LaunchPlan> plan_launch(const McpServerConfig& config, const LaunchContext& context) {
    std::string command = config.command;
    std::vector<std::string> args = config.args;

    // Rule 1: "cmd /c <runner> …" is the runner itself.
    if (launcher_base_name(command) == "cmd" && args.size() >= 2 && (args[0] == "/c" || args[0] == "/C") &&
        std::find(UNWRAPPABLE.begin(), UNWRAPPABLE.end(), launcher_base_name(args[1])) != UNWRAPPABLE.end() &&
        std::none_of(args.begin() + 1, args.end(), [](const std::string& arg) { return arg.find_first_of(UNWRAP_STOPPERS) != std::string::npos; })) {
        command = args[1];
        args.erase(args.begin(), args.begin() + 2);
        log::info(LOG_TARGET, UNWRAPPED, config.name);
    }

    // Rules 2 to 4.
    bool marker_left = std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg.find("__BUNDLED__") != std::string::npos; });
    if (!marker_left) {
        if (std::find(BLOCKED_PROGRAMS.begin(), BLOCKED_PROGRAMS.end(), blocked_name(command)) != BLOCKED_PROGRAMS.end())
            return fail(fmt::format(BLOCKED, command));
        for (const std::string& arg : args)
            if (has_injection(arg)) return fail(fmt::format(INJECTION, arg));
    }

    // Rule 5: every connector file named must be here, and not refused; one this build does
    // not carry is said as such, since no reinstall brings it.
    for (const std::string& arg : args) {
        if (!arg.ends_with(".mjs")) continue;
        if (auto unshipped = unshipped_connector(config.name, file_name_of(arg), context.pins)) return fail(*unshipped);
        std::optional<std::string> reason = connector_refusal(arg);
        struct stat info {};
        if (!reason && ::stat(arg.c_str(), &info) != 0) reason = fmt::format(NOT_ON_COMPUTER, file_name_of(arg));
        if (reason) return fail(fmt::format(CONNECTOR_MISSING, FILE_MISSING, config.name, *reason));
    }

    // Rule 6: a packaged connector is node running exactly one pinned script.
    if (config.packaged) {
        auto refuse = [](const char* reason) { return fail(fmt::format(BUILTIN_REFUSED, reason)); };
        if (!is_bare_node(command)) return refuse(COMMAND_MUST_BE_NODE);
        if (args.empty()) return refuse(NO_SCRIPT);
        std::string script = file_name_of(args[0]);
        if (args[0].starts_with("-") || script.size() < 4 || !script.ends_with(".mjs") || !context.pins(script)) return refuse(FIRST_ARG_SCRIPT);
        if (args.size() >= 3 || (args.size() == 2 && (args[1].size() < 5 || !args[1].ends_with(".json") || args[1].starts_with("-"))))
            return refuse(EXTRA_ARGS);
    }

    // Rule 7: the program.
    LaunchPlan plan;
    if (is_bare_node(command)) {
        std::optional<std::string> first = config.packaged ? context.node_beside_app : context.system_node;
        std::optional<std::string> second = config.packaged ? context.system_node : context.node_beside_app;
        if (first) plan.program = *first;
        else if (second) plan.program = *second;
        else return fail(node_required(config.name));
    } else if (has_path_separator(command)) {
        plan.program = command;
    } else if (auto found = context.find_cli(command)) {
        plan.program = *found;
    } else {
        plan.program = command;
        std::string base = launcher_base_name(command);
        if ((base == "npx" || base == "npm") && !context.system_node) return fail(node_required(config.name));
    }

    plan.argv.push_back(command);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    // Rule 8.
    plan.child_args = restrict_filesystem_args(args, context.filesystem_roots, context.placeholder, [](const std::string& path) {
        std::error_code ec;
        return fs::is_directory(path, ec);
    });
    return plan;
}

Result<shim_launch::LaunchCommand> build_launch(const McpServerConfig& config, const LaunchPlan& plan, const LaunchContext& context) {
    shim_launch::LaunchCommand launch = shim_launch::LaunchCommand::direct(plan.program);
    for (const std::string& arg : plan.child_args) launch.arg(arg);

    // Servers other than the application's own scripts start from a minimal environment, so
    // the application's variables (tokens, endpoints) never reach them.
    if (!config.packaged) {
        launch.env_clear();
        for (std::string_view name : PASSED_THROUGH)
            if (const char* value = std::getenv(std::string(name).c_str())) launch.env(std::string(name), value);
    }
    std::string folder = fs::path(plan.program).parent_path().string();
    const char* own_path = std::getenv("PATH");
    std::string path = (folder.empty() ? "" : folder + ":") + "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" + (own_path ? own_path : "");
    launch.env("PATH", path);
    launch.kill_on_drop(true);
    for (const auto& [name, value] : config.env) launch.env(name, value);

    // Rule 9: what could make node load other code is removed from a packaged connector.
    if (config.packaged) {
        std::vector<std::string> remove(SCRUBBED.begin(), SCRUBBED.end());
        std::vector<std::string> candidates = launch.set_names();
        for (const auto& [name, value] : config.env) candidates.push_back(name);
        for (const std::string& name : candidates) {
            std::string upper = upper_ascii(name);
            bool scrub = upper.starts_with("DYLD_") || std::find(SCRUBBED.begin(), SCRUBBED.end(), upper) != SCRUBBED.end();
            if (scrub && std::find(remove.begin(), remove.end(), name) == remove.end()) remove.push_back(name);
        }
        for (const std::string& name : remove) launch.env_remove(name);
    }
    // Rule 10.
    if (config.id == "torvan-kestrum")
        for (std::string_view name : GIT_VARIABLES) launch.env_remove(std::string(name));
    // Rule 11: packaged scripts must still be the files that were checked.
    if (config.packaged)
        for (const std::string& arg : plan.child_args) {
            if (!arg.ends_with(".mjs")) continue;
            std::string name = file_name_of(arg);
            auto pinned = context.pins(name);
            auto actual = file_sha256_hex(arg);
            if (!pinned || !actual || !qir::text::equal_ignoring_ascii_case(*pinned, *actual)) return fail(fmt::format(SCRIPT_CHANGED, FILE_MISSING, config.name, name));
        }
    return launch;
}

Result<std::pair<std::vector<ToolDefinition>, std::map<std::string, ToolHints>>> stdio_handshake(StdioConnection& connection, const std::string& name) {
    std::uint64_t init_id = connection.next_id.fetch_add(1);
    TRY_VOID(stdio_send(connection.stdin_fd, "initialize", initialize_params(), init_id));
    json reply = TRY(stdio_wait_reply(*connection.stdout_reader, connection.stdin_fd, init_id, connection.request_timeout));
    if (reply.is_object() && reply.contains("error")) {
        const json& error = reply["error"];
        std::string message = "Unknown initialization error";
        if (error.is_object())
            if (auto text = error.find("message"); text != error.end() && text->is_string()) message = text->get<std::string>();
        return fail(fmt::format(INIT_FAILED, name, message));
    }
    TRY_VOID(stdio_send(connection.stdin_fd, "notifications/initialized", json::object(), std::nullopt));
    std::uint64_t list_id = connection.next_id.fetch_add(1);
    TRY_VOID(stdio_send(connection.stdin_fd, "tools/list", json::object(), list_id));
    json listed = TRY(stdio_wait_reply(*connection.stdout_reader, connection.stdin_fd, list_id, connection.request_timeout));
    return parse_tool_list(listed);
}

Result<LiveMcpServer> start_stdio_server(const McpServerConfig& config, const LaunchContext& context) {
    LaunchPlan plan = TRY(plan_launch(config, context));
    std::error_code ec;
    fs::create_directories(context.placeholder, ec);  // a failure only matters to the server
    shim_launch::LaunchCommand launch = TRY(build_launch(config, plan, context));
    if (auto shim = shim_launch::finalize_cmd_shim(launch); !shim) return fail(fmt::format(SPAWN_FAILED, config.name, shim.error()));
    auto child = shim_launch::spawn(launch);
    if (!child) return fail(fmt::format(SPAWN_FAILED, config.name, child.error()));

    LiveMcpServer server;
    server.connection.reset(new McpConnection());
    StdioConnection& stdio = server.connection->transport.emplace<StdioConnection>();
    stdio.stdin_fd = child->take_stdin();
    int stdout_fd = child->take_stdout();
    int stderr_fd = child->take_stderr();
    stdio.child = std::move(*child);
    // Non-blocking once, here: every write keeps its own deadline (stdio_write).
    const int flags = stdio.stdin_fd < 0 ? -1 : ::fcntl(stdio.stdin_fd, F_GETFL);
    if (flags < 0 || ::fcntl(stdio.stdin_fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail("Failed to capture MCP server stdin");
    if (stdout_fd < 0) return fail("Failed to capture MCP server stdout");
    stdio.stdout_reader = std::make_unique<LineReader>(stdout_fd);
    auto capture = std::make_shared<StderrCapture>();
    spawn_stderr_task(stderr_fd, config.name, capture, config.env);

    auto listed = stdio_handshake(stdio, config.name);
    if (!listed) {
        // The child's last words explain most failed starts; give them a moment to arrive.
        auto started = rt::clock().steady_now();
        stdio.child.wait_exit_for(STDERR_SETTLE_MS);
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().steady_now() - started).count();
        capture->wait_done_for(std::max<long long>(0, STDERR_SETTLE_MS - spent));
        std::string lines;
        for (const std::string& line : capture->tail()) lines += (lines.empty() ? "" : "\n") + line;
        if (lines.empty()) return fail(listed.error());
        return fail(listed.error() + "\n" + redact_secrets(lines, config.env));
    }
    capture->stop_capturing();
    log::info(LOG_TARGET, STARTED, config.name, listed->first.size());
    server.tools = std::move(listed->first);
    server.annotations = std::move(listed->second);
    server.name = config.name;
    server.fingerprint = config.fingerprint;
    server.argv = plan.argv;
    for (const auto& [name, value] : config.env) server.env_names.push_back(name);
    return server;
}

Result<LiveMcpServer> start_stdio_server(shell::App&, const McpServerConfig& config) { return start_stdio_server(config, LaunchContext::from_machine()); }

}  // namespace qir::mcp
