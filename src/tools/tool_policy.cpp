#include "tools/tool_policy.hpp"

#include <algorithm>

namespace qir::tool_policy {

bool is_builtin_tool(std::string_view name) {
    if (name.starts_with("qir_")) return true;
    return std::find(GATEWAY_TOOL_NAMES.begin(), GATEWAY_TOOL_NAMES.end(), name) != GATEWAY_TOOL_NAMES.end();
}

}  // namespace qir::tool_policy

#include "mcp/mcp_launch.hpp"
#include "shell/app.hpp"

namespace qir::tool_policy {

namespace fs = std::filesystem;

std::vector<fs::path> managed_mcp_dirs(shell::App& app) {
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) return {"mcp-binaries", "mcp-servers"};
    return {data / "mcp-binaries", data / "mcp-servers"};
}

std::vector<std::string> denied_env_var(std::vector<std::string> command_line, const std::vector<std::string>& env_names) {
    static constexpr std::string_view DENIED[] = {"PATH", "NODE_OPTIONS", "NODE_PATH", "NODE_REPL_EXTERNAL_MODULE", "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"};
    for (const std::string& name : env_names) {
        std::string upper = name;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (std::find(std::begin(DENIED), std::end(DENIED), upper) != std::end(DENIED)) return {};
        if (upper.size() >= 5 && upper.starts_with("DYLD_")) return {};
    }
    return command_line;
}

bool script_inside_dir(const std::string& path, const fs::path& folder, bool require_mjs) {
    if (path.empty() || path.front() != '/') return false;
    if (require_mjs) {
        std::string extension = fs::path(path).extension().string();
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (extension != ".mjs") return false;
    }
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    fs::path root = fs::canonical(folder, ec);
    if (ec) return false;
    auto r = root.begin();
    auto p = real.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    return fs::is_regular_file(real, ec);
}

bool check_runner_command(const std::vector<std::string>& command_line, const std::vector<fs::path>& managed_dirs) {
    if (command_line.empty()) return false;
    const std::string& command = command_line.front();
    bool node = command == "node";
    if (!node && !command.empty() && command.front() == '/')
        if (auto beside = mcp::node_beside_app()) {
            std::error_code a, b, c;
            fs::path real = fs::canonical(command, a);
            fs::path own = fs::canonical(*beside, b);
            node = !a && !b && real == own && fs::is_regular_file(real, c);
        }
    if (node) return command_line.size() == 2 && managed_dirs.size() >= 2 && script_inside_dir(command_line[1], managed_dirs[1], true);
    return command_line.size() == 1 && !managed_dirs.empty() && script_inside_dir(command, managed_dirs[0], false);
}

}  // namespace qir::tool_policy
