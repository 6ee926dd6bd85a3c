#include "mcp/mcp_config.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/program_paths.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "mcp/mcp_bundled.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_wire.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "storage/clients.hpp"
#include "storage/settings.hpp"
#include "turns/run_scope.hpp"

#include <nlohmann/json.hpp>


namespace qir::mcp {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* COPY_DIFFERS = "[mcp] app-data copy of '{}' differs from the packaged file; replacing it";
constexpr const char* REFUSING_CONNECTOR = "[mcp] refusing bundled connector '{}': {}";
constexpr const char* NOT_IN_INSTALLATION = "{} is not in this installation";
constexpr const char* DOES_NOT_MATCH = "{}; does not match the copy this version of QIR was built with";
constexpr const char* NOT_BUILTIN = "{}, is not one of this version's built-in tools";
constexpr const char* NOT_FOUND = "MCP server '{}' not found in bundled or user configs";
constexpr const char* UPDATE_FAILED_STARTING = "[bundled-mcp] '{}' could not be updated ({}); starting the copy already on disk";
constexpr const char* AUTO_STARTING = "[bundled-mcp] auto-starting '{}'";
constexpr const char* CORE_UNAVAILABLE = "[mcp] core CLI integration '{}' unavailable: {}";
constexpr const char* NOT_ASSIGNED = "This WordPress connection isn't assigned to a site yet. Assign it in Connections.";
constexpr const char* INVALID_SITE_ID = "Invalid WordPress connection id.";
constexpr const char* PHONE_JOB_SITE = "QIR is running a phone job for {} right now. This site's WordPress connection is back when it finishes.";
constexpr const char* OTHER_SITE = "This WordPress connection belongs to {}. Switch to that site first.";
constexpr std::string_view WORDPRESS_SITE_PREFIX = "wordpress-site@";

std::atomic<PipelineServerSource> PIPELINE_SERVER_SOURCE{nullptr};

// The four places a packaged script may ship, in the order they are tried.
std::vector<fs::path> packaged_locations() {
    // The files shipped beside the executable: "<executable's folder>/../resources"; relative
    // to the working folder when that cannot be found.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    fs::path exe_folder = ec ? fs::path(".") : exe.parent_path();
    fs::path resources = "resources";
    if (!ec && fs::is_directory(exe_folder / ".." / "resources", ec)) resources = (exe_folder / ".." / "resources").lexically_normal();
    return {resources / "mcp-servers" / "dist", resources / "_up_" / "mcp-servers" / "dist", resources / "mcp-servers",
            exe_folder / "mcp-servers" / "dist"};
}

std::string resolve_packaged_script(shell::App& app, const std::string& arg, const PinLookup& pins, const std::vector<fs::path>& locations) {
    // The file name: a script kept in its own folder as "index.mjs" ships under the folder's name.
    std::string last = arg.substr(arg.rfind('/') == std::string::npos ? 0 : arg.rfind('/') + 1);
    std::string name = last;
    if (last == "index.mjs") {
        std::size_t cut = arg.rfind('/');
        if (cut != std::string::npos) {
            std::string before = arg.substr(0, cut);
            std::string parent = before.substr(before.rfind('/') == std::string::npos ? 0 : before.rfind('/') + 1);
            if (!parent.empty() && parent.find("__BUNDLED__") == std::string::npos && parent != "dist") name = parent + ".mjs";
        }
    }
    fs::path data = app.paths().data_dir;
    fs::path installed = (data.empty() ? fs::path("mcp-servers") : data / "mcp-servers") / name;
    std::string key = installed.string();
    auto pin = pins(name);
    std::vector<fs::path> present;
    for (const fs::path& folder : locations) {
        std::error_code ec;
        if (fs::exists(folder / name, ec)) present.push_back(folder / name);
    }
    for (const fs::path& candidate : present) {
        auto digest = file_sha256_hex(candidate);
        if (!digest || !pin || !qir::text::equal_ignoring_ascii_case(*digest, *pin)) continue;
        fs::path chosen = installed;
        if (file_sha256_hex(installed) != digest) {
            std::error_code ec;
            if (fs::exists(installed, ec)) log::warn(LOG_TARGET, COPY_DIFFERS, name);
            fs::path temp = sibling_path(installed, name + ".new");
            bool copied = false;
            fs::create_directories(installed.parent_path(), ec);
            if (!ec && fs::copy_file(candidate, temp, fs::copy_options::overwrite_existing, ec) && !ec && file_sha256_hex(temp) == digest) {
                fs::rename(temp, installed, ec);
                copied = !ec;
            }
            if (!copied) {
                std::error_code ignored;
                fs::remove(temp, ignored);
                fs::remove(installed, ignored);
                chosen = candidate;
            }
        }
        record_connector_refusal(key, std::nullopt);
        return chosen.string();
    }
    std::string reason = present.empty() ? fmt::format(NOT_IN_INSTALLATION, name)
                         : pin           ? fmt::format(DOES_NOT_MATCH, name)
                                         : fmt::format(NOT_BUILTIN, name);
    log::error(LOG_TARGET, REFUSING_CONNECTOR, name, reason);
    record_connector_refusal(key, reason);
    return key;
}

}  // namespace

std::optional<std::string> active_site_domain() {
    if (auto site = run_scope::running_job_site()) return site;
    return run_scope::active_site();
}

fs::path sibling_path(const fs::path& path, const std::string& file_name) { return path.parent_path() / file_name; }

std::optional<std::string> resolve_server_arg(shell::App& app, const json& arg) {
    return resolve_server_arg(app, arg, pinned_connector_digest, packaged_locations());
}

std::optional<std::string> resolve_server_arg(shell::App& app, const json& arg, const PinLookup& pins, const std::vector<fs::path>& locations) {
    if (!arg.is_string()) return std::nullopt;
    std::string text = arg.get<std::string>();
    if (text.find("__CUSTOM__") != std::string::npos) {
        fs::path data = app.paths().data_dir;
        std::string folder = data.empty() ? "custom-automations" : (data / "custom-automations").string();
        for (std::size_t at = 0; (at = text.find("__CUSTOM__", at)) != std::string::npos; at += folder.size()) text.replace(at, 10, folder);
        return text;
    }
    if (text.find("__BUNDLED__") != std::string::npos) return resolve_packaged_script(app, text, pins, locations);
    return text;
}

// ---- the effective list ----

std::vector<McpServerConfig> stored_server_configs(shell::App& app, const json& document, const std::optional<std::string>& site,
                                                   const std::vector<std::string>& bundled_ids, const PinLookup& pins) {
    std::vector<McpServerConfig> out;
    if (!document.is_object()) return out;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_array()) return out;
    bool any_site_entry = false;
    for (const json& entry : *servers)
        if (entry.is_object())
            if (auto id = entry.find("id"); id != entry.end() && id->is_string()) {
                const std::string& text = id->get_ref<const std::string&>();
                if (text.size() >= 15 && text.starts_with(WORDPRESS_SITE_PREFIX)) any_site_entry = true;
            }
    for (const json& entry : *servers) {
        if (!entry.is_object()) continue;
        auto enabled = entry.find("enabled");
        if (enabled == entry.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
        McpServerConfig config;
        config.id = json_member::text(entry, "id").value_or("");
        if (config.id == "wordpress-site") {
            if (site || any_site_entry) continue;
        } else if (config.id.size() >= 15 && config.id.starts_with(WORDPRESS_SITE_PREFIX)) {
            std::string domain = config.id.substr(WORDPRESS_SITE_PREFIX.size());
            if (!site || clients::normalize_site_domain(domain) != domain || domain != *site) continue;
        }
        config.name = json_member::text(entry, "name").value_or("");
        config.transport = json_member::text(entry, "transport").value_or("stdio");
        config.command = json_member::text(entry, "command").value_or("");
        config.url = json_member::text(entry, "url").value_or("");
        auto args = entry.find("args");
        if (args != entry.end() && args->is_array()) {
            for (const json& arg : *args) {
                if (!arg.is_string()) continue;
                const std::string& text = arg.get_ref<const std::string&>();
                if (text.find("__BUNDLED__") != std::string::npos || text.find("__CUSTOM__") != std::string::npos) config.packaged = true;
            }
            for (const json& arg : *args)
                if (auto resolved = resolve_server_arg(app, arg, pins, packaged_locations())) config.args.push_back(std::move(*resolved));
        }
        if (auto vars = entry.find("envVars"); vars != entry.end() && vars->is_object())
            for (auto it = vars->begin(); it != vars->end(); ++it)
                if (it.value().is_string()) config.env[it.key()] = it.value().get<std::string>();
        if (auto keys = entry.find("secureKeys"); keys != entry.end() && keys->is_array())
            for (const json& key : *keys)
                if (key.is_string())
                    if (auto secret = read_server_secret(config.id, key.get<std::string>())) config.env[key.get<std::string>()] = *secret;
        if (std::any_of(config.args.begin(), config.args.end(), [](const std::string& arg) { return arg.find("server-filesystem") != std::string::npos; })) {
            std::error_code ec;
            fs::path temp = fs::temp_directory_path(ec);
            std::string placeholder = ((ec ? fs::path("/tmp") : temp) / FILESYSTEM_PLACEHOLDER).string();
            config.args = restrict_filesystem_args(config.args, filesystem_roots(app), placeholder, [](const std::string& path) {
                std::error_code e;
                return fs::is_directory(path, e);
            });
        }
        config.fingerprint = config_fingerprint(config.transport, config.command, config.args, config.url, config.env);
        bool bundled = std::find(bundled_ids.begin(), bundled_ids.end(), config.id) != bundled_ids.end();
        bool launchable = (config.transport == "stdio" && !config.command.empty()) ||
                          ((config.transport == "http" || config.transport == "sse") && !config.url.empty());
        if (config.id.empty() || bundled || !launchable) continue;
        out.push_back(std::move(config));
    }
    return out;
}

std::vector<McpServerConfig> effective_server_configs(shell::App& app) {
    json document = json::parse(settings::get_string(app, "qir_settings").value_or("{}"), nullptr, false);
    if (document.is_discarded()) document = json::object();
    std::optional<std::string> site = active_site_domain();
    std::vector<McpServerConfig> list = bundled_server_configs(app);
    std::vector<std::string> bundled_ids;
    for (const McpServerConfig& config : list) bundled_ids.push_back(config.id);
    for (McpServerConfig& config : stored_server_configs(app, document, site, bundled_ids, pinned_connector_digest)) list.push_back(std::move(config));
    if (std::none_of(list.begin(), list.end(), [](const McpServerConfig& config) { return config.id == "torvan-kestrum"; }))
        if (auto source = PIPELINE_SERVER_SOURCE.load())
            if (auto pipeline = source(app)) list.push_back(std::move(*pipeline));
    return list;
}

void set_pipeline_server_source(PipelineServerSource source) { PIPELINE_SERVER_SOURCE.store(source); }

// ---- starting one server ----

std::optional<std::string> check_wordpress_connection(std::string_view server_id) {
    if (!is_wordpress_site_server(server_id)) return std::nullopt;
    if (server_id == "wordpress-site") return std::string(NOT_ASSIGNED);
    std::string domain(server_id.substr(WORDPRESS_SITE_PREFIX.size()));
    if (clients::normalize_site_domain(domain) != domain) return std::string(INVALID_SITE_ID);
    auto site = active_site_domain();
    if (site && *site == domain) return std::nullopt;
    if (auto job = run_scope::running_job_site()) return fmt::format(PHONE_JOB_SITE, *job);
    return fmt::format(OTHER_SITE, domain);
}

Result<void> ensure_server_running(shell::App& app, const std::string& server_id) {
    if (auto refusal = check_wordpress_connection(server_id)) return fail(*refusal);
    auto state = mcp_state(app);
    if (!state) return fail("MCP servers are not ready yet.");
    if (with_servers(*state, [&](const LiveServers& servers) { return servers.contains(server_id); })) return {};
    refresh_filesystem_roots(app);
    for (const OwnServerProgram& row : program_table(app).rows) {
        if (row.id != server_id) continue;
        if (auto updated = download_server_program(app, server_id, false); !updated) {
            if (!util::path_exists(server_program_path(app, row))) return fail(updated.error());
            log::warn(LOG_TARGET, UPDATE_FAILED_STARTING, server_id, updated.error());
        }
    }
    std::optional<McpServerConfig> chosen;
    bool bundled = false;
    for (McpServerConfig& config : bundled_server_configs(app))
        if (config.id == server_id) {
            log::info(LOG_TARGET, AUTO_STARTING, server_id);
            chosen = std::move(config);
            bundled = true;
            break;
        }
    if (!chosen)
        for (McpServerConfig& config : effective_server_configs(app))
            if (config.id == server_id) {
                chosen = std::move(config);
                break;
            }
    if (!chosen) return fail(fmt::format(NOT_FOUND, server_id));
    LiveMcpServer live = TRY(connect_server(app, *chosen));
    mcp_catalog::record_server_tools(app, server_id, live.tools);
    std::size_t tool_count = live.tools.size();
    // Dropped outside the map's lock: its child is killed and reaped here, or by the call that
    // still holds it once that call has ended.
    insert_live_server(*state, server_id, std::move(live)).reset();
    if (bundled) app.emit("mcp-server-status", json{{"server_id", server_id}, {"status", "connected"}, {"tool_count", tool_count}, {"auto_started", true}});
    return {};
}

void ensure_core_cli_integrations(shell::App& app) {
    for (const char* id : {"system-automation", "web-search"})
        if (auto started = ensure_server_running(app, id); !started) log::warn(LOG_TARGET, CORE_UNAVAILABLE, id, started.error());
}

}  // namespace qir::mcp
