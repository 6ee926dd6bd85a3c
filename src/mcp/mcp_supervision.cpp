#include "mcp/mcp_supervision.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "mcp/mcp_bundled.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_credentials.hpp"
#include "mcp/mcp_launch.hpp"
#include "mcp/mcp_wire.hpp"
#include "shell/app.hpp"
#include "storage/clients.hpp"
#include "storage/settings.hpp"
#include "turns/run_scope.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace qir::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* CONFIG_CHANGED = "MCP server '{}' config changed — restarting";
constexpr const char* DEFERRED = "[mcp] '{}' deferred — it starts on first use";
constexpr const char* RESTART_FAILED = "Failed to restart MCP server '{}' with its new settings ({}) — keeping the running one";
constexpr const char* START_FAILED = "Failed to start MCP server '{}': {}";
constexpr const char* HEALTH_RESTARTED = "[health] restarted MCP '{}'";
constexpr const char* HEALTH_FAILED = "[health] failed to restart '{}': {}";
constexpr const char* STOP_FAILED = "Could not stop MCP server '{}': {}";
constexpr const char* NOT_IN_ENABLED = "MCP server '{}' not found in enabled configs";
constexpr const char* NOT_RUNNING = "MCP server '{}' is not running";
constexpr const char* PHONE_JOB_SITE = "QIR is running a phone job for {} right now. This site's WordPress connection is back when it finishes.";
constexpr const char* SET_SECRET = "Set {} in this server's settings";
constexpr const char* ENGINE_NOT_DOWNLOADED = "Engine binary not downloaded yet";
constexpr std::string_view SITE_SERVER_PREFIX = "wordpress-site@";

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// The sentence for a settings entry that runs one of the application's connector scripts that
// this build does not carry ("__BUNDLED__/<file>.mjs" among its arguments); none otherwise.
std::optional<std::string> unshipped_connector_of(const json& server, const std::string& id) {
    if (!server.is_object()) return std::nullopt;
    auto args = server.find("args");
    if (args == server.end() || !args->is_array()) return std::nullopt;
    std::string name = json_member::text(server, "name").value_or(id);
    for (const json& arg : *args) {
        if (!arg.is_string()) continue;
        const std::string& text = arg.get_ref<const std::string&>();
        if (!has(text, "__BUNDLED__") || !text.ends_with(".mjs")) continue;
        if (auto unshipped = unshipped_connector(name, text.substr(text.find_last_of('/') + 1))) return unshipped;
    }
    return std::nullopt;
}

template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    for (std::string_view needle : needles)
        if (has(text, needle)) return true;
    return false;
}

void emit_status(shell::App& app, json payload) { app.emit(SERVER_STATUS_EVENT, payload); }

void emit_running(shell::App& app, const std::string& id, std::size_t tools) {
    emit_status(app, {{"server_id", id}, {"status", "running"}, {"tool_count", tools}});
}
void emit_stopped(shell::App& app, const std::string& id) { emit_status(app, {{"server_id", id}, {"status", "stopped"}, {"tool_count", 0}}); }
void emit_error(shell::App& app, const std::string& id, const std::string& error) {
    emit_status(app, {{"server_id", id}, {"status", "error"}, {"error", error}, {"code", classify_start_error(error)}});
}

std::shared_ptr<McpState> require_state(shell::App& app) {
    auto state = mcp_state(app);
    // Registered by the start-up step before anything here can run; a test that did not
    // register it gets an empty one rather than a crash.
    if (!state) state = app.state().try_manage(std::make_shared<McpState>());
    return state;
}

std::set<std::string> ids_of(const std::vector<McpServerConfig>& configs) {
    std::set<std::string> ids;
    for (const McpServerConfig& config : configs) ids.insert(config.id);
    return ids;
}

// The fingerprint each live server was started with, by id.
std::map<std::string, std::string> live_fingerprints(McpState& state) {
    return with_servers(state, [](const LiveServers& servers) {
        std::map<std::string, std::string> out;
        for (const auto& [id, server] : servers) out.emplace(id, server->info.fingerprint);
        return out;
    });
}

}  // namespace

Locked<std::map<std::string, StartFailure>>::Guard lock_server_failures() {
    static Locked<std::map<std::string, StartFailure>> failures;
    return failures.lock();
}

void record_server_failure(const std::string& server_id, const std::string& error) {
    lock_server_failures()->insert_or_assign(server_id, StartFailure{classify_start_error(error), error});
}

void clear_server_failure(const std::string& server_id) { lock_server_failures()->erase(server_id); }

std::string classify_start_error(std::string_view error) {
    const std::string whole = qir::text::ascii_lower(std::string(error));
    const std::string_view text = whole;
    const std::string_view first = text.substr(0, text.find('\n'));
    if (has(first, "is not available in this build")) return "unavailable";
    if (first.starts_with("node.js is required")) return "node_missing";
    if (first.starts_with("connector file missing")) return "broken_install";
    if (has(first, "is blocked for security")) return "blocked";
    if (has(first, "failed to spawn")) return "not_installed";
    if (has(first, "init failed")) return "init_failed";
    if (has(first, "timed out") || has(first, "timeout")) return "timeout";
    if (has(first, "missing") && has(first, "key")) return "missing_credentials";

    static const std::string npm_not_found = fmt::format("404 not found - get https://{}", NPM_REGISTRY_HOST);
    static constexpr std::array<std::string_view, 4> PACKAGE_MISSING{"is not in this registry", "npm error code e404", "npm err! code e404",
                                                                     "no versions available"};
    if (has_any(text, PACKAGE_MISSING) || has(text, npm_not_found) || (has(text, "not found") && has(text, YARN_REGISTRY_HOST)))
        return "package_missing";
    static constexpr std::array<std::string_view, 3> UNSET{"please set", "must be set", "not set"};
    if (has(text, "environment variable") && has_any(text, UNSET)) return "missing_credentials";
    static constexpr std::array<std::string_view, 4> SECRETS{"token", "api key", "api_key", "credential"};
    if ((has(text, "missing") || has(text, "required")) && has_any(text, SECRETS)) return "missing_credentials";
    static constexpr std::array<std::string_view, 5> MODULES{"no module named", "cannot be directly executed", "cannot find module",
                                                             "err_module_not_found", "module_not_found"};
    if (has_any(text, MODULES)) return "broken_install";
    static constexpr std::array<std::string_view, 4> SETUP{"run with 'auth'", "run with \"auth\"", "credentials not found", "please authenticate"};
    if (has_any(text, SETUP) || (has(text, "usage:") && (has(text, " init") || has(text, " auth")))) return "needs_setup";
    return "unknown";
}

std::optional<std::string> check_site_server_use(std::string_view server_id) {
    if (auto refusal = check_wordpress_connection(server_id)) return refusal;
    if (!server_id.starts_with(SITE_SERVER_PREFIX)) return std::nullopt;
    std::string domain(server_id.substr(SITE_SERVER_PREFIX.size()));
    if (clients::normalize_site_domain(domain) != domain) return std::nullopt;
    auto job = run_scope::running_job_site();
    if (!job || *job != domain) return std::nullopt;
    auto active = run_scope::active_site();
    if (active && *active == domain) return std::nullopt;
    return fmt::format(PHONE_JOB_SITE, *job);
}

std::vector<ServerFailure> reconcile_servers(shell::App& app) {
    auto state = require_state(app);
    // 1. Held to the end, across every connect and stop.
    auto supervising = hold_supervision(*state);
    // 2.
    std::vector<McpServerConfig> configs = effective_server_configs(app);
    std::set<std::string> configured = ids_of(configs);
    // 3.
    for (const auto& [id, fingerprint] : live_fingerprints(*state)) {
        if (configured.contains(id)) continue;
        // Its process ends when the entry goes; a call still holding it ends it at its own end.
        remove_live_server(*state, id).reset();
        emit_stopped(app, id);
    }
    // 4.
    std::erase_if(*lock_server_failures(), [&](const auto& entry) { return !configured.contains(entry.first); });
    // 5.
    mcp_catalog::prune_servers(app, configured);
    refresh_filesystem_roots(app);
    // 6.
    std::vector<ServerFailure> failures;
    std::map<std::string, std::string> live = live_fingerprints(*state);
    for (const McpServerConfig& config : configs) {
        auto running = live.find(config.id);
        bool restart = running != live.end();
        if (restart && running->second == config.fingerprint) continue;
        if (restart) log::info(LOG_TARGET, CONFIG_CHANGED, config.name);
        if (!restart && config.id == MURMEX_ID) {
            log::info(LOG_TARGET, DEFERRED, config.id);
            continue;
        }
        auto started = connect_server(app, config);
        if (started) {
            clear_server_failure(config.id);
            mcp_catalog::record_server_tools(app, config.id, started->tools);
            std::size_t tools = started->tools.size();
            insert_live_server(*state, config.id, std::move(*started)).reset();
            emit_running(app, config.id, tools);
            continue;
        }
        const std::string& error = started.error();
        failures.push_back({config.id, config.name, classify_start_error(error), error});
        if (restart) {
            // The old process keeps serving under its old settings.
            log::warn(LOG_TARGET, RESTART_FAILED, config.name, error);
            continue;
        }
        log::warn(LOG_TARGET, START_FAILED, config.name, error);
        record_server_failure(config.id, error);
        emit_error(app, config.id, error);
    }
    return failures;
}

std::vector<ServerStatus> health_check(shell::App& app) {
    auto state = require_state(app);
    // 1.
    std::vector<std::pair<std::string, std::shared_ptr<LiveServer>>> dead;
    {
        auto supervising = hold_supervision(*state);
        dead = dead_servers(*state);
    }
    // 2.
    if (!dead.empty()) {
        auto supervising = hold_supervision(*state);
        for (auto& [id, entry] : dead) {
            remove_live_server(*state, id, entry.get()).reset();
            entry.reset();
            emit_status(app, {{"server_id", id}, {"status", "restarting"}});
        }
    }
    // 3. Without the lock: a restart may take long, and nothing else should wait for it. A
    // failure is told by its event alone and stores no entry: the status list then says
    // "stopped", and the page keeps the event's word for it. A user's server that starts
    // again sends nothing (the application's own say "connected"): the page reads the status
    // list after a "restarting" until the server runs.
    for (const auto& [id, entry] : dead) {
        if (auto restarted = ensure_server_running(app, id)) {
            log::info(LOG_TARGET, HEALTH_RESTARTED, id);
        } else {
            log::warn(LOG_TARGET, HEALTH_FAILED, id, restarted.error());
            emit_error(app, id, restarted.error());
        }
    }
    // 4.
    auto supervising = hold_supervision(*state);
    return with_servers(*state, [](const LiveServers& servers) {
        std::vector<ServerStatus> statuses;
        for (const auto& [id, server] : servers)
            statuses.push_back({id, server->info.name, "connected", server->info.tools.size(), std::nullopt, std::nullopt});
        return statuses;
    });
}

std::vector<ServerStatus> server_statuses(shell::App& app) {
    std::vector<McpServerConfig> configs = effective_server_configs(app);
    auto state = require_state(app);
    std::map<std::string, std::size_t> live = with_servers(*state, [](const LiveServers& servers) {
        std::map<std::string, std::size_t> counts;
        for (const auto& [id, server] : servers) counts.emplace(id, server->info.tools.size());
        return counts;
    });
    std::vector<ServerStatus> statuses;
    for (const McpServerConfig& config : configs) {
        ServerStatus status{config.id, config.name, "stopped", 0, std::nullopt, std::nullopt};
        if (auto running = live.find(config.id); running != live.end()) {
            status.status = "running";
            status.tool_count = running->second;
        } else {
            auto failures = lock_server_failures();
            if (auto failed = failures->find(config.id); failed != failures->end()) {
                status.status = "error";
                status.error = failed->second.detail;
                status.code = failed->second.code;
            }
        }
        statuses.push_back(std::move(status));
    }
    return statuses;
}

Result<std::vector<ToolDefinition>> start_server(shell::App& app, const std::string& server_id) {
    // 1. and 2.
    if (auto refusal = check_site_server_use(server_id)) return fail(*refusal);
    clear_server_failure(server_id);
    // 3.
    std::optional<McpServerConfig> chosen;
    for (McpServerConfig& config : effective_server_configs(app))
        if (config.id == server_id) {
            chosen = std::move(config);
            break;
        }
    if (!chosen) return fail(fmt::format(NOT_IN_ENABLED, server_id));
    // 4. and 5.
    refresh_filesystem_roots(app);
    auto started = connect_server(app, *chosen);
    if (!started) {
        record_server_failure(server_id, started.error());
        return fail(started.error());
    }
    // 6.
    std::vector<ToolDefinition> tools = started->tools;
    mcp_catalog::record_server_tools(app, server_id, tools);
    auto state = require_state(app);
    auto supervising = hold_supervision(*state);
    insert_live_server(*state, server_id, std::move(*started)).reset();
    emit_running(app, server_id, tools.size());
    return tools;
}

Result<void> stop_server(shell::App& app, const std::string& server_id) {
    auto state = require_state(app);
    auto supervising = hold_supervision(*state);
    if (std::shared_ptr<LiveServer> removed = remove_live_server(*state, server_id)) {
        Result<void> stopped = stop_removed_server(*removed);
        removed.reset();
        if (!stopped) return fail(fmt::format(STOP_FAILED, server_id, stopped.error()));
    }
    emit_stopped(app, server_id);
    return {};
}

std::vector<RuntimeHealth> runtime_health(shell::App& app) {
    std::vector<RuntimeHealth> entries;
    json document = json_depth::parse(settings::get_string(app, "qir_settings").value_or(""));
    if (!document.is_object()) return entries;
    auto servers = document.find("mcpServers");
    if (servers == document.end() || !servers->is_array()) return entries;
    for (const json& server : *servers) {
        RuntimeHealth health;
        if (server.is_object())
            if (auto id = server.find("id"); id != server.end() && id->is_string()) health.id = id->get<std::string>();
        auto enabled = server.is_object() ? server.find("enabled") : server.end();
        bool on = server.is_object() && enabled != server.end() && enabled->is_boolean() && enabled->get<bool>();
        // Said whether or not it is switched on, so the page tells it before anyone tries.
        if (auto unshipped = unshipped_connector_of(server, health.id)) {
            health.user_enabled = on;
            health.runtime_status = "unavailable";
            health.detail = *unshipped;
            entries.push_back(std::move(health));
            continue;
        }
        if (!on) {
            health.runtime_status = "disabled_by_user";
            entries.push_back(std::move(health));
            continue;
        }
        health.user_enabled = true;
        health.runtime_status = "healthy";
        auto vars = server.find("envVars");
        if (auto keys = server.find("secureKeys"); keys != server.end() && keys->is_array())
            for (const json& key : *keys) {
                if (!key.is_string()) continue;
                const std::string& name = key.get_ref<const std::string&>();
                bool in_settings = false;
                if (vars != server.end() && vars->is_object())
                    if (auto value = vars->find(name); value != vars->end() && value->is_string())
                        in_settings = !util::trim_ascii(value->get_ref<const std::string&>()).empty();
                if (in_settings || has_server_secret(health.id, name)) continue;
                health.runtime_status = "missing_api_key";
                health.detail = fmt::format(SET_SECRET, name);
                break;
            }
        if (health.runtime_status == "healthy" && health.id == MURMEX_ID && !is_bundled_installed(app, health.id)) {
            health.runtime_status = "missing_dependency";
            health.detail = ENGINE_NOT_DOWNLOADED;
            // Without a pinned digest no download will ever come: say that instead.
            for (const OwnServerProgram& row : program_table(app).rows)
                if (auto reason = row.id == health.id ? unavailable_reason(row) : std::nullopt) {
                    health.runtime_status = "unavailable";
                    health.detail = *reason;
                }
        }
        entries.push_back(std::move(health));
    }
    return entries;
}

ordered_json serialize_server_failures(const std::vector<ServerFailure>& failures) {
    ordered_json list = ordered_json::array();
    for (const ServerFailure& failure : failures) {
        ordered_json entry;
        entry["server_id"] = failure.server_id;
        entry["name"] = failure.name;
        entry["code"] = failure.code;
        entry["detail"] = failure.detail;
        list.push_back(std::move(entry));
    }
    return list;
}

ordered_json serialize_server_statuses(const std::vector<ServerStatus>& statuses) {
    ordered_json list = ordered_json::array();
    for (const ServerStatus& status : statuses) {
        ordered_json entry;
        entry["server_id"] = status.server_id;
        entry["name"] = status.name;
        entry["status"] = status.status;
        entry["tool_count"] = status.tool_count;
        entry["error"] = status.error ? ordered_json(*status.error) : ordered_json(nullptr);
        entry["code"] = status.code ? ordered_json(*status.code) : ordered_json(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

ordered_json serialize_runtime_health(const std::vector<RuntimeHealth>& entries) {
    ordered_json list = ordered_json::array();
    for (const RuntimeHealth& health : entries) {
        ordered_json entry;
        entry["id"] = health.id;
        entry["user_enabled"] = health.user_enabled;
        entry["runtime_status"] = health.runtime_status;
        entry["detail"] = health.detail;
        list.push_back(std::move(entry));
    }
    return list;
}

ordered_json serialize_tool_list(const std::vector<ToolDefinition>& tools) {
    ordered_json list = ordered_json::array();
    for (const ToolDefinition& tool : tools) {
        ordered_json entry;
        entry["name"] = tool.name;
        entry["description"] = tool.description;
        entry["input_schema"] = tool.input_schema ? ordered_json(*tool.input_schema) : ordered_json(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

Result<std::vector<ToolDefinition>> live_tool_list(shell::App& app, const std::string& server_id) {
    auto state = mcp_state(app);
    std::optional<std::vector<ToolDefinition>> tools;
    if (state)
        with_servers(*state, [&](const LiveServers& servers) {
            if (auto found = servers.find(server_id); found != servers.end()) tools = found->second->info.tools;
        });
    if (!tools) return fail(fmt::format(NOT_RUNNING, server_id));
    return std::move(*tools);
}

}  // namespace qir::mcp
