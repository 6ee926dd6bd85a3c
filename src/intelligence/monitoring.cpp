#include "intelligence/monitoring.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/structured.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "mcp/mcp.hpp"
#include "protection/guarded_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "shell/notifications.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_policy.hpp"
#include "workflows/automations.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <span>

namespace qir::monitoring {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* LOG = "qir_desktop_lib::monitoring";
constexpr std::string_view SYSTEM_PROMPT =
    "You are a business monitoring analyst. Analyze the following {} ad platform data and identify anomalies. Look for: unusual "
    "spend spikes, CTR drops, CPC increases, conversion rate changes, budget overspend. Return ONLY a JSON array of anomaly "
    "objects. Each object must have: severity (critical/warning/info), metric, expected, actual, description, suggested_action. "
    "If no anomalies, return an empty array [].";
// How much of a report reaches the model. Reports of a week of campaigns are far smaller; the
// cut only keeps a runaway report from becoming a runaway bill.
constexpr std::size_t REPORT_LIMIT = 200'000;
constexpr std::size_t LOGGED_ANSWER_CHARS = 200;
constexpr std::uint64_t HISTORY_DEFAULT_LIMIT = 20;

struct PlatformTool {
    std::string_view platform;
    std::string_view tool;
};
constexpr PlatformTool REPORT_TOOLS[] = {
    {"meta-ads", "get_meta_campaigns_report"},
    {"google-ads", "get_google_ads_performance_report"},
    {"linkedin-ads", "get_linkedin_campaigns_report"},
};

// The configuration is one record; the anomalies are records inside one array.
bool config_is_record(std::span<const json_strict::Level> open) { return open.size() == 1; }
bool anomaly_is_record(std::span<const json_strict::Level> open) { return open.size() == 2 && !open[0].object; }

Result<MonitorConfig> read_config(const json& value, const std::string& path) {
    auto record = TRY(json_member::Record::of(value, path));
    MonitorConfig config;
    config.enabled = TRY(record.boolean("enabled"));
    config.interval_hours = TRY(record.unsigned_number("interval_hours"));
    const json* platforms = TRY(record.array("platforms"));
    for (const json& platform : *platforms) {
        if (!platform.is_string()) return record.wrong("platforms", platform, "a string");
        config.platforms.push_back(platform.get<std::string>());
    }
    const json* threshold = TRY(record.required("spend_threshold"));
    if (!threshold->is_number()) return record.wrong("spend_threshold", *threshold, "f64");
    config.spend_threshold = threshold->get<double>();
    config.auto_pause_enabled = TRY(record.boolean("auto_pause_enabled"));
    return config;
}

Result<Anomaly> read_anomaly(const json& value, std::size_t index) {
    auto record = TRY(json_member::Record::of(value, fmt::format("[{}]", index)));
    return Anomaly{TRY(record.text("severity")),    TRY(record.text("metric")),      TRY(record.text("expected")),
                   TRY(record.text("actual")),      TRY(record.text("description")), TRY(record.text("suggested_action"))};
}

ordered anomaly_to_json(const Anomaly& anomaly) {
    ordered out;
    out["severity"] = anomaly.severity;
    out["metric"] = anomaly.metric;
    out["expected"] = anomaly.expected;
    out["actual"] = anomaly.actual;
    out["description"] = anomaly.description;
    out["suggested_action"] = anomaly.suggested_action;
    return out;
}

ordered anomalies_to_json(const std::vector<Anomaly>& anomalies) {
    ordered list = ordered::array();
    for (const Anomaly& anomaly : anomalies) list.push_back(anomaly_to_json(anomaly));
    return list;
}

// Reads a stored list the way the history shows it: one bad element empties the list.
std::vector<Anomaly> stored_anomalies(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (!value.is_array()) return {};
    std::vector<Anomaly> anomalies;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto anomaly = read_anomaly(value[i], i);
        if (!anomaly) return {};
        anomalies.push_back(std::move(*anomaly));
    }
    return anomalies;
}

std::string alert_title(const std::string& platform, const Anomaly& anomaly) {
    if (anomaly.severity == "critical") return fmt::format("[CRITICAL] {} — {}", platform, anomaly.metric);
    if (anomaly.severity == "warning") return fmt::format("[Warning] {} — {}", platform, anomaly.metric);
    return fmt::format("{} — {}", platform, anomaly.metric);
}

// The identity an approved pause is checked against: the live server named like the platform.
std::optional<mcp::ServerIdentity> platform_server(shell::App& app, const std::string& platform) {
    auto state = mcp::mcp_state(app);
    if (!state) return std::nullopt;
    return mcp::with_servers(*state, [&](const mcp::LiveServers& servers) -> std::optional<mcp::ServerIdentity> {
        auto found = servers.find(platform);
        if (found == servers.end()) return std::nullopt;
        const mcp::McpServerInfo& info = found->second->info;
        return mcp::ServerIdentity{info.id, info.fingerprint, info.argv, info.env_names};
    });
}

void queue_pause_request(shell::App& app, const std::string& platform, const Anomaly& anomaly) {
    auto queue = approval_gate::approval_queue_state(app);
    if (!queue) return;
    approval_gate::PendingApproval entry;
    entry.id = util::uuid_v4();
    entry.conversation_id = "monitor-" + platform;
    entry.tool_name = fmt::format("pause_{}_campaign", platform);
    entry.server_id = platform;
    entry.server_identity = platform_server(app, platform);
    ordered input;
    input["reason"] = anomaly.description;
    input["action"] = anomaly.suggested_action;
    entry.input_json = input.dump();
    ordered announced;
    announced["id"] = entry.id;
    announced["conversation_id"] = entry.conversation_id;
    announced["tool_name"] = entry.tool_name;
    announced["server_id"] = entry.server_id;
    announced["input"] = input;
    if (approval_gate::enqueue(*queue, std::move(entry))) {
        log::info(LOG, "[monitor] a pause request for {} is already waiting; not queueing another", platform);
        return;
    }
    app.events().emit_ordered("approval-requested", announced);
}

std::string list_of_ids(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + json(ids[i]).dump();
    return out + "]";
}

}  // namespace

MonitorConfig parse_config(std::string_view text) {
    auto value = json_member::parse_strict(text, config_is_record);
    if (!value) return {};
    return read_config(*value, "").value_or(MonitorConfig{});
}

MonitorConfig load_config(shell::App& app) { return parse_config(settings::get_string(app, CONFIG_KEY).value_or("")); }

ordered config_to_json(const MonitorConfig& config) {
    ordered out;
    out["enabled"] = config.enabled;
    out["interval_hours"] = config.interval_hours;
    out["platforms"] = config.platforms;
    out["spend_threshold"] = config.spend_threshold;
    out["auto_pause_enabled"] = config.auto_pause_enabled;
    return out;
}

ordered result_to_json(const MonitorResult& result) {
    ordered out;
    out["platform"] = result.platform;
    out["timestamp"] = result.timestamp;
    out["anomaly_count"] = result.anomaly_count;
    out["anomalies"] = anomalies_to_json(result.anomalies);
    out["metrics"] = result.metrics;
    return out;
}

std::optional<std::string_view> report_tool(std::string_view platform) {
    for (const auto& row : REPORT_TOOLS)
        if (row.platform == platform) return row.tool;
    return std::nullopt;
}

Result<json> fetch_platform_report(shell::App& app, std::string_view platform) {
    auto tool = report_tool(platform);
    if (!tool) return fail(fmt::format("Unknown platform: {}", platform));
    const std::string not_connected = fmt::format("{} MCP server not connected", platform);
    auto state = mcp::mcp_state(app);
    if (!state) return fail(not_connected);

    // The servers whose call may run unattended, decided from what they listed when they started.
    const auto managed = tool_policy::managed_mcp_dirs(app);
    std::vector<std::pair<std::string, std::string>> callable;  // id, fingerprint
    mcp::with_servers(*state, [&](const mcp::LiveServers& servers) {
        for (const auto& [id, entry] : servers) {
            const mcp::McpServerInfo& info = entry->info;
            if (std::none_of(info.tools.begin(), info.tools.end(), [&](const ToolDefinition& def) { return def.name == *tool; })) continue;
            mcp::ToolHints hints;
            if (auto found = info.annotations.find(std::string(*tool)); found != info.annotations.end()) hints = found->second;
            auto kind = tool_policy::server_kind(id, tool_policy::denied_env_var(info.argv, info.env_names), managed);
            if (tool_policy::needs_approval(kind, *tool, hints.read_only_hint, hints.destructive_hint)) continue;
            callable.emplace_back(id, info.fingerprint);
        }
    });

    for (const auto& [id, fingerprint] : callable) {
        // A server replaced since the walk was not the one judged: it is passed over.
        std::optional<Result<mcp::McpToolResult>> called = mcp::with_live_server(*state, id, [&](mcp::LiveMcpServer* server) {
            if (!server || server->fingerprint != fingerprint) return std::optional<Result<mcp::McpToolResult>>{};
            return std::optional(mcp::call_tool(*server, std::string(*tool), json{{"date_range", "last_7_days"}}));
        });
        if (!called) continue;
        if (!*called) return fail((*called).error());
        std::string text;
        bool first = true;
        for (const mcp::McpContent& item : (*called)->content) {
            if (!item.text) continue;
            if (!first) text += "\n";
            text += *item.text;
            first = false;
        }
        json metrics = structured::extract_json(text).value_or(json{{"raw", text}});
        if (metrics.is_null()) return fail(not_connected);
        return metrics;
    }
    return fail(not_connected);
}

Result<std::vector<Anomaly>> parse_anomalies(std::string_view answer) {
    std::string_view span = "[]";
    auto open = answer.find('[');
    auto close = answer.rfind(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) span = answer.substr(open, close - open + 1);
    auto value = TRY(json_member::parse_strict(span, anomaly_is_record));
    if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
    std::vector<Anomaly> anomalies;
    for (std::size_t i = 0; i < value.size(); ++i) anomalies.push_back(TRY(read_anomaly(value[i], i)));
    return anomalies;
}

Result<MonitorResult> fetch_and_analyze(shell::App& app, std::string_view platform) {
    json metrics = TRY(fetch_platform_report(app, platform));
    auto model = cloud_llm::analysis_model(app);
    if (!model) return fail(std::string(NO_KEY));

    std::string report = metrics.dump(2, ' ', false, json::error_handler_t::replace);
    std::vector<cloud_llm::ChatMessage> messages{
        {"system", fmt::format(fmt::runtime(SYSTEM_PROMPT), platform), {}},
        // The report is the ad platform's text, not the user's: fenced, it cannot pose as orders.
        {"user", cloud_llm::wrap_untrusted(fmt::format("{} report", platform), report, REPORT_LIMIT), {}},
    };
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    std::string answer = TRY(cloud_llm::chat_with_provider(app, std::move(messages), model->provider, model->api_key,
                                                           fmt::format("monitor-{}-{}", platform, seconds)));
    auto anomalies = parse_anomalies(answer);
    if (!anomalies) {
        log::warn(LOG, "[monitor] Failed to parse anomalies: {} — raw: {}", anomalies.error(), unicode::first_chars(answer, LOGGED_ANSWER_CHARS));
        return fail(fmt::format("Failed to parse anomaly analysis: {}", anomalies.error()));
    }
    MonitorResult result;
    result.platform = std::string(platform);
    result.timestamp = rt::now_text();
    result.anomaly_count = static_cast<std::int64_t>(anomalies->size());
    result.anomalies = std::move(*anomalies);
    result.metrics = std::move(metrics);
    return result;
}

void handle_anomalies(shell::App& app, const MonitorResult& result, const MonitorConfig& config) {
    for (const Anomaly& anomaly : result.anomalies) {
        app.events().emit("monitor-alert", json{{"platform", result.platform},
                                                {"timestamp", result.timestamp},
                                                {"severity", anomaly.severity},
                                                {"metric", anomaly.metric},
                                                {"description", anomaly.description},
                                                {"suggested_action", anomaly.suggested_action}});
        shell::notify(app, alert_title(result.platform, anomaly), anomaly.description);
        if (anomaly.severity == "critical" && config.auto_pause_enabled) queue_pause_request(app, result.platform, anomaly);
    }
    if (auto engine = automations::automation_engine_state(app)) {
        ordered data;
        data["anomaly_count"] = result.anomaly_count;
        data["anomalies"] = anomalies_to_json(result.anomalies);
        automations::queue_events(*engine, {{"monitor_anomaly", result.platform, data.dump()}});
    }
}

void store_history(shell::App& app, const MonitorResult& result) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn, "INSERT INTO monitor_history (id, platform, timestamp, anomaly_count, metrics_json, anomalies_json) "
                                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!stmt) return log::warn(LOG, "[monitor] history not stored: {}", stmt.error());
    const std::string metrics = result.metrics.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string anomalies = anomalies_to_json(result.anomalies).dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string id = util::uuid_v4();
    for (auto bound : {stmt->bind_text(1, id), stmt->bind_text(2, result.platform), stmt->bind_text(3, result.timestamp),
                       stmt->bind_int64(4, result.anomaly_count), stmt->bind_text(5, metrics), stmt->bind_text(6, anomalies)})
        if (!bound) return log::warn(LOG, "[monitor] history not stored: {}", bound.error());
    if (auto done = stmt->step(); !done) log::warn(LOG, "[monitor] history not stored: {}", done.error());
}

std::vector<MonitorResult> check_platforms(shell::App& app, const MonitorConfig& config) {
    std::vector<MonitorResult> results;
    for (const std::string& platform : config.platforms) {
        auto result = fetch_and_analyze(app, platform);
        if (!result) {
            log::warn(LOG, "[monitor] {} check failed: {}", platform, result.error());
            continue;
        }
        if (result->anomaly_count > 0) handle_anomalies(app, *result, config);
        store_history(app, *result);
        results.push_back(std::move(*result));
    }
    return results;
}

Result<ordered> get_monitor_config(shell::App& app, const shell::Args&) { return config_to_json(load_config(app)); }

Result<json> save_monitor_config(shell::App& app, const shell::Args& args) {
    const json* value = TRY(args.value("config"));
    auto config = read_config(*value, "config");
    if (!config) return fail(fmt::format("invalid args `config` for command `save_monitor_config`: {}", config.error()));
    TRY_VOID(settings::set_string(app, CONFIG_KEY, config_to_json(*config).dump()));
    return nullptr;
}

Result<ordered> run_monitor_now(shell::App& app, const shell::Args&) {
    MonitorConfig config = load_config(app);
    if (config.platforms.empty()) return fail(std::string(NO_PLATFORMS));
    ordered list = ordered::array();
    for (const MonitorResult& result : check_platforms(app, config)) list.push_back(result_to_json(result));
    return list;
}

Result<ordered> get_monitor_history(shell::App& app, const shell::Args& args) {
    const std::uint64_t limit = TRY(args.opt<std::uint64_t>("limit")).value_or(HISTORY_DEFAULT_LIMIT);
    auto database = db::try_db_state(app);
    if (!database) return fail("database not open");
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(
        conn, "SELECT platform, timestamp, anomaly_count, metrics_json, anomalies_json FROM monitor_history ORDER BY timestamp DESC LIMIT ?1"));
    TRY_VOID(stmt.bind_int64(1, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX))));
    ordered list = ordered::array();
    while (TRY(stmt.step())) {
        auto platform = stmt.column_text(0);
        auto timestamp = stmt.column_text(1);
        auto metrics_text = stmt.column_text(3);
        auto anomalies_text = stmt.column_text(4);
        if (!platform || !timestamp || !metrics_text || !anomalies_text) return fail("Invalid column type");
        MonitorResult result;
        result.platform = *platform;
        result.timestamp = *timestamp;
        result.anomaly_count = stmt.column_is_integer(2) ? stmt.column_int64(2) : 0;
        result.metrics = json::parse(*metrics_text, nullptr, false);
        if (result.metrics.is_discarded()) result.metrics = json::object();
        result.anomalies = stored_anomalies(*anomalies_text);
        list.push_back(result_to_json(result));
    }
    return list;
}

std::optional<std::uint64_t> run_monitor_cycle(shell::App& app) {
    MonitorConfig config = load_config(app);
    if (!config.enabled || config.platforms.empty()) return std::nullopt;
    log::info(LOG, "[monitor] Running monitor cycle for {}", list_of_ids(config.platforms));
    check_platforms(app, config);
    return config.interval_hours;
}

rt::Duration wait_after(std::optional<std::uint64_t> interval_hours) {
    if (!interval_hours) return IDLE_RECHECK;
    // A century is far beyond any configured interval and keeps the arithmetic in range.
    constexpr std::uint64_t MAX_HOURS = 24 * 365 * 100;
    return std::chrono::hours(std::clamp<std::uint64_t>(*interval_hours, 1, MAX_HOURS));
}

rt::Timer spawn_monitor_loop(shell::App& app) { return spawn_monitor_loop(app, run_monitor_cycle); }

rt::Timer spawn_monitor_loop(shell::App& app, shell::Pass<std::optional<std::uint64_t>> pass) {
    return shell::run_loop(app, MONITOR_FIRST_DELAY, [pass = std::move(pass)](shell::App& app) -> rt::Duration {
        return wait_after(pass(app));
    });
}

}  // namespace qir::monitoring
