#include "mcp/mcp.hpp"

#include "shell/app.hpp"
#include "protection/fs_scope.hpp"
#include "work/workspaces.hpp"

#include <array>
#include <csignal>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> SECRET_NAME_MARKERS{"secret", "token", "key", "password", "credential", "auth"};
constexpr std::size_t MIN_SECRET_BYTES = 8;
constexpr std::string_view MASK = "***";

// The vendors' published token prefixes, in the order they are searched.
constexpr std::array<std::string_view, 8> TOKEN_PREFIXES{
    "ghp_",         // GitHub personal access token (classic)
    "gho_",         // GitHub OAuth access token
    "github_pat_",  // GitHub fine-grained personal access token
    "xoxb-",        // Slack bot token
    "xoxp-",        // Slack user token
    "sk-",          // OpenAI and Anthropic secret keys
    "ya29.",        // Google OAuth access token
    "GOCSPX-",      // Google OAuth client secret
};

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) text.replace(at, what.size(), with);
}

}  // namespace

std::shared_ptr<McpState> mcp_state(shell::App& app) { return app.state().try_get<McpState>(); }

bool kill_children_if_free(McpState& state) {
    std::unique_lock guard(state.lock, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    for (auto& [id, server] : state.servers)
        if (server.child && !server.child->reaped && server.child->pid > 0) ::kill(server.child->pid, SIGKILL);
    return true;
}

std::vector<std::string> filesystem_roots(shell::App& app) { return filesystem_roots_from(fs_scope::allowed_roots(app), app::home_dir()); }

std::vector<std::string> filesystem_roots_from(const std::vector<std::string>& allowed_roots, const std::optional<fs::path>& home) {
    std::vector<std::string> roots;
    for (const std::string& root : allowed_roots)
        if (!app::is_root_or_home_ancestor(root, home)) roots.push_back(root);
    return roots;
}

Result<void> health_check(shell::App&) { return fail("The MCP health check is not available yet."); }

Result<void> reconcile_servers(shell::App&) { return fail("Starting MCP servers is not available yet."); }

std::optional<fs::path> server_program_path(shell::App& app, std::string_view server_id) {
    if (server_id != MURMEX_ID || app.paths().data_dir.empty()) return std::nullopt;
    return app.paths().data_dir / "mcp-binaries" / std::string(server_id) / std::string(MURMEX_FILE);
}

bool is_bundled_installed(shell::App& app, std::string_view server_id) {
    auto program = server_program_path(app, server_id);
    if (!program) return false;
    std::error_code ec;
    return fs::exists(*program, ec);
}

std::string redact_secrets(std::string_view text, const std::map<std::string, std::string>& secrets) {
    std::string out(text);
    for (const auto& [name, value] : secrets) {
        std::string lower = name;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        bool secret_name = false;
        for (std::string_view marker : SECRET_NAME_MARKERS)
            if (lower.find(marker) != std::string::npos) secret_name = true;
        if (!secret_name) continue;
        std::string_view trimmed = trim(value);
        if (trimmed.size() >= MIN_SECRET_BYTES) replace_all(out, trimmed, MASK);
    }
    for (std::string_view prefix : TOKEN_PREFIXES) {
        std::size_t scan = 0;
        for (std::size_t at; (at = out.find(prefix, scan)) != std::string::npos;) {
            std::size_t end = at + prefix.size();
            while (end < out.size() && token_char(out[end])) ++end;
            if (end == at + prefix.size()) {
                scan = end;
                continue;
            }
            out.replace(at, end - at, MASK);
            scan = at + MASK.size();
        }
    }
    return out;
}

}  // namespace qir::mcp
