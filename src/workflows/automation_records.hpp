#pragma once
// The automations' records: the stored automation with its trigger and actions, its runs,
// their readers and JSON forms, and the row operations on a connection the caller holds.
#include "core/result.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::automations {

// When an automation fires on its own ("schedule", "threshold", "event"; any other type
// only runs when asked), or one step it performs.
struct AutomationTrigger {
    std::string type;
    nlohmann::json config;  // readers expect an object; every key of anything else is missing
};
using AutomationAction = AutomationTrigger;

struct Automation {
    std::string id;
    std::string name;
    std::string description;
    AutomationTrigger trigger;
    std::vector<AutomationAction> actions;
    bool enabled = true;
    std::string site;
    std::optional<std::string> last_run;  // SQLite datetime('now') text
    std::int32_t run_count = 0;
    std::string created_at;  // RFC 3339 UTC
    // False when the stored trigger could not be read: the automation is listed with the
    // fallback trigger but must never fire on it.
    bool trigger_readable = true;
};

struct AutomationRun {
    std::string id;
    std::string automation_id;
    std::string started_at;
    std::optional<std::string> completed_at;
    std::string status;
    std::string result_json;
    std::optional<std::string> error;
};

// The trigger an unreadable or absent one falls back to.
AutomationTrigger default_trigger();

// Readers: an object with "type" (text) and "config" (any value), or a pair [type, config].
// Stored text must be one JSON value; a member listed twice is refused.
Result<AutomationTrigger> parse_trigger(std::string_view text);
Result<std::vector<AutomationAction>> parse_actions(std::string_view text);
Result<AutomationTrigger> trigger_from_value(const nlohmann::json& value);
Result<std::vector<AutomationAction>> actions_from_value(const nlohmann::json& value);

// The JSON forms, keys in declared order.
nlohmann::ordered_json serialize_automation_trigger(const AutomationTrigger& trigger);
nlohmann::ordered_json serialize_automation_actions(const std::vector<AutomationAction>& actions);
nlohmann::ordered_json serialize_automation(const Automation& automation);
nlohmann::ordered_json serialize_automation_run(const AutomationRun& run);

// Row operations, on a connection the caller holds locked. Loading and listing run on every
// run and every scheduler minute, so their statements stay prepared with the connection.
// Fails with "Automation not found: {}" and the underlying reason.
Result<Automation> load_automation(db::DbState::Guard& conn, const std::string& id);
// Newest created_at first; rows that cannot be read are left out.
Result<std::vector<Automation>> list_automations(db::DbState::Guard& conn);
Result<void> insert_automation(sqlite3* conn, const Automation& automation);
Result<void> update_automation_row(sqlite3* conn, const std::string& id, const std::string& name,
                                   const std::string& description, const std::string& trigger_data,
                                   const std::string& actions_data, const std::string& site);
// The 50 latest runs of one automation, newest first.
Result<std::vector<AutomationRun>> list_runs(db::DbState::Guard& conn, const std::string& automation_id);

// The compact JSON text of a value as it is stored; empty for text that is not UTF-8.
std::string compact(const nlohmann::ordered_json& value);
std::string compact(const nlohmann::json& value);

}  // namespace qir::automations
