#include "tools/tool_policy.hpp"

#include "core/text.hpp"
#include "mcp/mcp_launch.hpp"
#include "mcp/server_identity.hpp"
#include "shell/app.hpp"
#include "storage/clients.hpp"
#include "tools/gateway_tools.hpp"
#include "tools/mcp_audit.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace qir::tool_policy {
namespace {

constexpr const char* NOW_NEEDS_APPROVAL = "`{}` was not run: it needs your approval, and the MCP server {} changed after it was checked.";

template <class Table>
bool in_table(const Table& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

// The name cut at every "_", empty pieces kept.
std::vector<std::string_view> underscore_pieces(std::string_view name) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t cut = name.find('_', start);
        pieces.push_back(name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
        if (cut == std::string_view::npos) return pieces;
        start = cut + 1;
    }
}

bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The server's site domain: the text after "wordpress-site@" when it is already canonical.
std::optional<std::string> wordpress_site_domain(std::string_view server_id) {
    constexpr std::string_view PREFIX = "wordpress-site@";
    if (!server_id.starts_with(PREFIX)) return std::nullopt;
    std::string_view domain = server_id.substr(PREFIX.size());
    auto canonical = clients::normalize_site_domain(domain);
    if (!canonical || *canonical != domain) return std::nullopt;
    return std::string(domain);
}

mcp::ServerIdentity identity_of(const mcp::McpServerInfo& server, const std::string& id) {
    return mcp::ServerIdentity{id, server.fingerprint, server.argv, server.env_names};
}

ToolClassification unclassified(std::string_view server_filter, std::string_view tool) {
    return ToolClassification{std::nullopt, !server_filter.empty() || builtin_needs_approval(tool)};
}

}  // namespace

std::string_view private_read_label(PrivateReadKind kind) {
    switch (kind) {
        case PrivateReadKind::Screen: return "your screen";
        case PrivateReadKind::ActivityHistory: return "your activity history";
        case PrivateReadKind::Clipboard: return "your clipboard";
        case PrivateReadKind::SelectedText: return "the text you selected";
        case PrivateReadKind::OpenDocument: return "the open document";
    }
    return "your data";
}

bool is_builtin_tool(std::string_view name) { return name.starts_with("qir_") || gateway_tools::find_row(name) != nullptr; }

bool builtin_may_change(std::string_view name) {
    if (const gateway_tools::GatewayTool* row = gateway_tools::find_row(name)) return !row->read_only;
    if (in_table(READ_TOOLS, name)) return false;
    std::vector<std::string_view> pieces = underscore_pieces(name);
    for (std::string_view piece : pieces)
        if (in_table(CHANGING_VERBS, piece)) return true;
    for (std::string_view prefix : READ_PREFIXES)
        if (name.starts_with(prefix)) return false;
    for (std::string_view piece : pieces)
        if (in_table(READ_WORDS, piece)) return false;
    return true;
}

std::optional<PrivateReadKind> private_read_kind(std::string_view name) {
    for (const auto& [tool, kind] : PRIVATE_READ_TOOLS)
        if (tool == name) return kind;
    return std::nullopt;
}

bool builtin_needs_approval(std::string_view name) {
    return (builtin_may_change(name) && !in_table(OPENER_TOOLS, name)) || private_read_kind(name).has_value();
}

std::vector<std::string> tool_name_words(std::string_view name) {
    std::string marked;
    marked.reserve(name.size() + 8);
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i > 0 && is_ascii_upper(name[i]) && (is_ascii_lower(name[i - 1]) || is_ascii_digit(name[i - 1]))) marked.push_back('_');
        marked.push_back(name[i]);
    }
    std::vector<std::string> words(1);
    for (char c : marked) {
        if (c == ' ' || c == '-' || c == '.' || c == '/' || c == '_') {
            words.emplace_back();
            continue;
        }
        words.back().push_back(qir::text::ascii_lower(c));
    }
    return words;
}

ServerKind server_kind(std::string_view server_id, const std::vector<std::string>& command_line, const std::vector<std::filesystem::path>& managed_dirs) {
    if (server_id.size() >= 7 && server_id.starts_with("custom-")) return ServerKind::CustomRunner;
    if (command_line.empty()) return ServerKind::Other;
    for (std::size_t i = 1; i < command_line.size(); ++i) {
        std::string argument = command_line[i];
        std::replace(argument.begin(), argument.end(), '\\', '/');
        if (argument.find("custom-runner/") != std::string::npos || argument.find("/custom-automations/") != std::string::npos ||
            argument.find("__CUSTOM__") != std::string::npos)
            return ServerKind::CustomRunner;
    }
    return check_runner_command(command_line, managed_dirs) ? ServerKind::Packaged : ServerKind::Other;
}

bool needs_approval(ServerKind kind, std::string_view tool, mcp::Hint read_only_hint, mcp::Hint destructive_hint) {
    switch (kind) {
        case ServerKind::Packaged:
            return builtin_needs_approval(tool) || read_only_hint == mcp::Hint::False || destructive_hint == mcp::Hint::True;
        case ServerKind::CustomRunner: return true;
        case ServerKind::Other: break;
    }
    if (destructive_hint == mcp::Hint::True || read_only_hint != mcp::Hint::True) return true;
    for (const std::string& word : tool_name_words(tool))
        if (in_table(APPROVAL_VERBS, word)) return true;
    return false;
}

SiteFacts site_facts(std::string_view origin) {
    SiteFacts facts;
    facts.job_site = run_scope::job_site_for_origin(origin);
    facts.unattended = run_scope::is_unattended_origin(origin);
    facts.remote_job_origin = origin.starts_with("remote-job-") ||
                              (origin == run_scope::CLI_GATEWAY_ORIGIN && run_scope::remote_job_runs.load() != 0);
    facts.running_site = run_scope::running_job_site();
    facts.active_site = run_scope::active_site();
    return facts;
}

bool wordpress_site_refused(std::string_view server_id, const SiteFacts& facts) {
    if (!mcp::is_wordpress_site_server(server_id)) return false;
    std::optional<std::string> site = wordpress_site_domain(server_id);
    if (facts.job_site) return facts.unattended || site != facts.job_site;
    if (facts.unattended || facts.remote_job_origin) return true;
    if (!facts.running_site) return false;
    return !(site && *site == *facts.running_site && facts.active_site && *facts.active_site == *facts.running_site);
}

bool wordpress_site_refused(std::string_view server_id, std::string_view origin) {
    if (!mcp::is_wordpress_site_server(server_id)) return false;
    return wordpress_site_refused(server_id, site_facts(origin));
}

ToolClassification classify_tool_call(shell::App& app, std::string_view tool) {
    if (is_builtin_tool(tool)) return ToolClassification{std::nullopt, builtin_needs_approval(tool)};
    return classify_on_servers(app, "", tool);
}

ToolClassification classify_mcp_tool(shell::App& app, std::string_view server_id, std::string_view tool) {
    return classify_on_servers(app, server_id, tool);
}

ToolClassification classify_on_servers(shell::App& app, std::string_view server_filter, std::string_view tool) {
    std::vector<std::filesystem::path> managed = managed_mcp_dirs(app);
    auto state = mcp::mcp_state(app);
    if (!state) return unclassified(server_filter, tool);

    return mcp::with_servers(*state, [&](const mcp::LiveServers& servers) -> ToolClassification {
        ToolClassification result;
        bool held = false;
        // The map walks its ids in ascending byte order, so the first holder is the owner.
        for (const auto& [id, entry] : servers) {
            const mcp::McpServerInfo& server = entry->info;
            if (!server_filter.empty() && id != server_filter) continue;
            auto listed = std::find_if(server.tools.begin(), server.tools.end(), [&](const ToolDefinition& def) { return def.name == tool; });
            if (listed == server.tools.end()) continue;
            if (!held) result.server = identity_of(server, id);
            held = true;
            if (result.needs_approval) continue;
            mcp::ToolHints hints;
            if (auto found = server.annotations.find(std::string(tool)); found != server.annotations.end()) hints = found->second;
            ServerKind kind = server_kind(id, denied_env_var(server.argv, server.env_names), managed);
            result.needs_approval = needs_approval(kind, tool, hints.read_only_hint, hints.destructive_hint);
        }
        if (!held) return unclassified(server_filter, tool);
        return result;
    });
}

Result<std::optional<mcp::McpToolResult>> call_mcp_tool_for_engine(shell::App& app, const std::string& tool, const nlohmann::json& arguments,
                                                                   std::string_view origin, const ToolClassification& classification,
                                                                   bool approved, bool audited) {
    if (!classification.server) return std::optional<mcp::McpToolResult>();
    const mcp::ServerIdentity& identity = *classification.server;
    auto result = TRY(guarded_mcp_tool_call(app, identity.server_id, tool, arguments, origin, identity, approved, audited));
    return std::optional<mcp::McpToolResult>(std::move(result));
}

Result<mcp::McpToolResult> guarded_mcp_tool_call(shell::App& app, const std::string& server_id, const std::string& tool,
                                                 const nlohmann::json& arguments, std::string_view origin,
                                                 const std::optional<mcp::ServerIdentity>& identity, bool approved, bool audited,
                                                 const LiveServerCheck& check) {
    // A running tool of the current turn until the call returns: stopping the turn reports
    // it as one that may still finish, since an MCP call cannot be taken back.
    chat_turn::InFlight running = chat_turn::register_work(tool);
    std::vector<std::filesystem::path> managed = managed_mcp_dirs(app);
    auto state = mcp::mcp_state(app);
    if (!state) return fail(fmt::format(fmt::runtime(SERVER_NOT_RUNNING), server_id));
    return mcp::with_live_server(*state, server_id, [&](mcp::LiveMcpServer* live) -> Result<mcp::McpToolResult> {
        if (check)
            if (auto refused = check(live)) return fail(*refused);
        if (!live) return fail(fmt::format(fmt::runtime(SERVER_NOT_RUNNING), server_id));
        if (wordpress_site_refused(server_id, origin)) return fail(std::string(WORDPRESS_REFUSED));
        if (auto changed = mcp::recheck_server_identity(server_id, *live, identity, tool)) return fail(*changed);
        if (!approved) {
            // A call the user did not approve must still need no approval on the live server.
            mcp::ToolHints hints;
            if (auto found = live->annotations.find(tool); found != live->annotations.end()) hints = found->second;
            ServerKind kind = server_kind(server_id, denied_env_var(live->argv, live->env_names), managed);
            if (needs_approval(kind, tool, hints.read_only_hint, hints.destructive_hint))
                return fail(fmt::format(NOW_NEEDS_APPROVAL, tool, server_id));
        }
        if (audited) return mcp_audit::call_mcp_tool_audited(app, *live, server_id, tool, arguments, origin);
        return mcp::call_tool(*live, tool, arguments);
    });
}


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
        if (qir::text::ascii_lower(fs::path(path).extension().string()) != ".mjs") return false;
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

LiveServerSnapshot snapshot_of(const mcp::McpServerInfo& server) {
    LiveServerSnapshot snapshot{server.id, server.name, server.fingerprint, server.argv, {}, server.annotations, server.env_names};
    for (const ToolDefinition& tool : server.tools) snapshot.tool_names.push_back(tool.name);
    return snapshot;
}

std::map<std::string, ServerDescription> describe_live_servers(const std::vector<LiveServerSnapshot>& servers,
                                                               const std::vector<fs::path>& managed_dirs) {
    std::map<std::string, ServerDescription> described;
    for (const LiveServerSnapshot& server : servers) {
        ServerDescription out;
        out.name = server.name;
        out.fingerprint = mcp::server_fingerprint(server.signature, server.command_line);
        out.tool_names = server.tool_names;
        // A denied variable can make any program run something else: judged as if there were no command line.
        out.kind = server_kind(server.id, denied_env_var(server.command_line, server.env_names), managed_dirs);
        for (const std::string& tool : server.tool_names) {
            mcp::ToolHints hints;
            if (auto found = server.annotations.find(tool); found != server.annotations.end()) hints = found->second;
            if (needs_approval(out.kind, tool, hints.read_only_hint, hints.destructive_hint)) out.changing_tools.push_back(tool);
        }
        if (!server.command_line.empty()) {
            mcp::RunnerLaunch launch = mcp::package_runner_launch(server.command_line);
            bool fixed = launch == mcp::RunnerLaunch::Fixed ||
                         (launch == mcp::RunnerLaunch::NotARunner && check_runner_command(server.command_line, managed_dirs));
            if (!fixed) out.launch_description = mcp::unfixed_launch_description(mcp::runner_name(server.command_line.front()));
        }
        described.insert_or_assign(server.id, std::move(out));
    }
    return described;
}

}  // namespace qir::tool_policy
