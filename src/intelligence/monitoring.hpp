#pragma once
// The ad-spend monitor: the user's ad platforms are read through their MCP servers, a hosted
// model names the anomalies in each report, and each anomaly becomes an event, a desktop
// notification, an automation event and (for a critical one, when allowed) a pause request
// that waits for the owner's approval. A check runs on demand and in a background loop.
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class Args;
}

namespace qir::monitoring {

inline constexpr std::chrono::seconds MONITOR_FIRST_DELAY{30};
inline constexpr std::chrono::seconds IDLE_RECHECK{60};
inline constexpr const char* CONFIG_KEY = "monitor_config";
inline constexpr std::string_view NO_PLATFORMS = "No platforms configured for monitoring";
inline constexpr std::string_view NO_KEY = "No cloud API key for anomaly analysis";

struct MonitorConfig {
    bool enabled = false;
    std::uint64_t interval_hours = 1;
    std::vector<std::string> platforms;
    double spend_threshold = 500.0;  // kept and shown; no check reads it
    bool auto_pause_enabled = false;
};

struct Anomaly {
    std::string severity;  // the model is asked for "critical", "warning" or "info"
    std::string metric;
    std::string expected;
    std::string actual;
    std::string description;
    std::string suggested_action;
};

struct MonitorResult {
    std::string platform;
    std::string timestamp;  // RFC 3339, "+00:00"
    std::int64_t anomaly_count = 0;
    std::vector<Anomaly> anomalies;
    nlohmann::json metrics;
};

// The stored settings, read strictly: all five keys of their types and none twice, else the
// defaults as a whole.
MonitorConfig parse_config(std::string_view text);
MonitorConfig load_config(shell::App& app);
nlohmann::ordered_json config_to_json(const MonitorConfig& config);
nlohmann::ordered_json result_to_json(const MonitorResult& result);

// The report tool of a platform id (exact match), or none for an unknown platform.
std::optional<std::string_view> report_tool(std::string_view platform);

// The last seven days' report of a platform, from the first live server that offers its report
// tool and may be called unattended (a call that would need the owner's approval is never
// made): the JSON found in the text, or {"raw": text}. The walk the radar's ad-platform
// sources share.
Result<nlohmann::json> fetch_platform_report(shell::App& app, std::string_view platform);

// The anomalies of a model's answer: the span from the first "[" to the last "]" (the text
// "[]" without one, or when the last "]" comes first), read strictly: each element an object
// with the six text fields, none given twice. The failure is the reason it could not be read.
Result<std::vector<Anomaly>> parse_anomalies(std::string_view answer);

// One check: the platform's report, then the model's reading of it.
Result<MonitorResult> fetch_and_analyze(shell::App& app, std::string_view platform);
// Events, notifications, the pause request and the automation event of a result's anomalies.
void handle_anomalies(shell::App& app, const MonitorResult& result, const MonitorConfig& config);
// One row of monitor_history; a failure is logged, never returned.
void store_history(shell::App& app, const MonitorResult& result);
// Checks each configured platform in order, one after another: a failed platform is logged
// and left out; each result is handled and stored.
std::vector<MonitorResult> check_platforms(shell::App& app, const MonitorConfig& config);

// Front-end commands.
Result<nlohmann::ordered_json> get_monitor_config(shell::App& app, const shell::Args& args);
Result<nlohmann::json> save_monitor_config(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> run_monitor_now(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_monitor_history(shell::App& app, const shell::Args& args);

// One wake-up of the loop: when monitoring is enabled and has platforms, runs one cycle and
// answers the configured interval in hours; otherwise answers nothing.
std::optional<std::uint64_t> run_monitor_cycle(shell::App& app);

// The wait after a wake-up: interval_hours x 3600 s after a cycle (an interval of 0 waits one
// hour: every cycle asks a paid model once per platform), 60 s when nothing ran.
rt::Duration wait_after(std::optional<std::uint64_t> interval_hours);

// A first wake-up after 30 s, then the wait above.
rt::Timer spawn_monitor_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_monitor_loop(shell::App& app, shell::Pass<std::optional<std::uint64_t>> pass);

}  // namespace qir::monitoring
