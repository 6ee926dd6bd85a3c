#pragma once
// The radar's tables: sources, snapshots and alerts, and the commands that read and change them.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::radar {

struct RadarSource {
    std::string id;
    std::string source_type;  // "website", "rss", "ad_platform"; others are kept but fail their checks
    std::string name;
    std::string url;  // for "ad_platform", the platform id
    std::string config_json = "{}";
    std::int64_t check_interval_hours = 24;
    std::optional<std::string> last_checked;
    std::optional<std::string> last_content_hash;
    bool enabled = true;
    std::string created_at;
};

struct RadarAlert {
    std::string id;
    std::string source_id;
    std::string alert_type;
    std::string severity;
    std::string title;
    std::string description;
    double relevance_score = 0.0;
    std::string raw_change;
    bool acknowledged = false;
    std::string created_at;
};

// The alert as replies show it, its fields in declared order.
nlohmann::ordered_json alert_to_json(const RadarAlert& alert);

Result<std::vector<RadarSource>> load_sources(shell::App& app);
// The raw text of the source's newest snapshot; empty when there is none or it cannot be read.
std::string latest_snapshot_text(shell::App& app, const std::string& source_id);
// One snapshot (its summary the first 500 characters), then the source pruned to its newest 50.
void store_snapshot(shell::App& app, const std::string& source_id, const std::string& hash, const std::string& raw, const std::string& diff);
void mark_checked(shell::App& app, const std::string& source_id, const std::string& hash);
void insert_alert(shell::App& app, const RadarAlert& alert);

// ---- front-end commands ----

Result<nlohmann::ordered_json> radar_list_sources(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> radar_add_source(shell::App& app, const shell::Args& args);
Result<nlohmann::json> radar_remove_source(shell::App& app, const shell::Args& args);
Result<nlohmann::json> radar_update_source(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> radar_get_alerts(shell::App& app, const shell::Args& args);
Result<nlohmann::json> radar_acknowledge_alert(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> radar_get_snapshots(shell::App& app, const shell::Args& args);

}  // namespace qir::radar
