#include "workflows/automation_records.hpp"

#include "core/json_member.hpp"
#include "core/json_strict.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <span>

namespace qir::automations {
namespace {

constexpr std::string_view AUTOMATION_COLUMNS =
    "SELECT id, name, description, trigger_data, actions_data, enabled, last_run, run_count, created_at, site "
    "FROM automations";

std::string kind_name(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        default: return fmt::format("integer `{}`", value.dump());
    }
}

Result<AutomationTrigger> read_pair(const nlohmann::json& value, std::string_view record) {
    if (value.is_object()) {
        if (!value.contains("type")) return fail("missing field `type`");
        if (!value.contains("config")) return fail("missing field `config`");
        const auto& type = value["type"];
        if (!type.is_string()) return fail(fmt::format("invalid type: {}, expected a string", kind_name(type)));
        return AutomationTrigger{type.get<std::string>(), value["config"]};
    }
    if (value.is_array()) {
        if (value.size() != 2)
            return fail(fmt::format("invalid length {}, expected {} with 2 elements", value.size(), record));
        if (!value[0].is_string()) return fail(fmt::format("invalid type: {}, expected a string", kind_name(value[0])));
        return AutomationTrigger{value[0].get<std::string>(), value[1]};
    }
    return fail(fmt::format("invalid type: {}, expected {}", kind_name(value), record));
}

// A trigger is the outermost object; an action is an object directly inside the list.
bool trigger_record(std::span<const json_strict::Level> open) { return open.size() == 1 && open[0].object; }
bool action_record(std::span<const json_strict::Level> open) {
    return open.size() == 2 && !open[0].object && open[1].object;
}

// An INTEGER column that fits 32 bits.
Result<std::int32_t> int32_column(const db::Statement& row, int index, const char* name) {
    if (!row.column_is_integer(index))
        return fail(fmt::format("Invalid column type at index: {}, name: {}", index, name));
    auto value = row.column_int64(index);
    if (value < INT32_MIN || value > INT32_MAX)
        return fail(fmt::format("Integral value out of range at index {}: {}", index, value));
    return static_cast<std::int32_t>(value);
}

Result<std::string> text_column(const db::Statement& row, int index, const char* name) {
    auto text = row.column_text(index);
    if (!text) return fail(fmt::format("Invalid column type at index: {}, name: {}", index, name));
    return std::move(*text);
}

Result<std::optional<std::string>> optional_text_column(const db::Statement& row, int index, const char* name) {
    if (row.column_is_null(index)) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(text_column(row, index, name)));
}

Result<Automation> automation_from_row(const db::Statement& row) {
    Automation a;
    auto trigger_text = TRY(text_column(row, 3, "trigger_data"));
    auto actions_text = TRY(text_column(row, 4, "actions_data"));
    if (auto trigger = parse_trigger(trigger_text)) {
        a.trigger = std::move(*trigger);
    } else {
        a.trigger = default_trigger();
        a.trigger_readable = false;
    }
    if (auto actions = parse_actions(actions_text)) a.actions = std::move(*actions);
    a.id = TRY(text_column(row, 0, "id"));
    a.name = TRY(text_column(row, 1, "name"));
    a.description = TRY(text_column(row, 2, "description"));
    a.enabled = TRY(int32_column(row, 5, "enabled")) != 0;
    a.site = row.column_text(9).value_or("");
    a.last_run = TRY(optional_text_column(row, 6, "last_run"));
    a.run_count = TRY(int32_column(row, 7, "run_count"));
    a.created_at = TRY(text_column(row, 8, "created_at"));
    return a;
}

}  // namespace

std::string compact(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return {};  // text that is not UTF-8 cannot be written as JSON
    }
}

std::string compact(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

AutomationTrigger default_trigger() { return {"schedule", nlohmann::json::object()}; }

Result<AutomationTrigger> trigger_from_value(const nlohmann::json& value) {
    return read_pair(value, "struct AutomationTrigger");
}

Result<std::vector<AutomationAction>> actions_from_value(const nlohmann::json& value) {
    if (!value.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", kind_name(value)));
    std::vector<AutomationAction> actions;
    for (const auto& element : value) actions.push_back(TRY(read_pair(element, "struct AutomationAction")));
    return actions;
}

Result<AutomationTrigger> parse_trigger(std::string_view text) {
    auto value = TRY(json_member::parse_strict(text, trigger_record));
    return trigger_from_value(value);
}

Result<std::vector<AutomationAction>> parse_actions(std::string_view text) {
    auto value = TRY(json_member::parse_strict(text, action_record));
    return actions_from_value(value);
}

nlohmann::ordered_json serialize_automation_trigger(const AutomationTrigger& trigger) {
    nlohmann::ordered_json out;
    out["type"] = trigger.type;
    out["config"] = trigger.config;
    return out;
}

nlohmann::ordered_json serialize_automation_actions(const std::vector<AutomationAction>& actions) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& action : actions) out.push_back(serialize_automation_trigger(action));
    return out;
}

nlohmann::ordered_json serialize_automation(const Automation& a) {
    nlohmann::ordered_json out;
    out["id"] = a.id;
    out["name"] = a.name;
    out["description"] = a.description;
    out["trigger"] = serialize_automation_trigger(a.trigger);
    out["actions"] = serialize_automation_actions(a.actions);
    out["enabled"] = a.enabled;
    out["site"] = a.site;
    out["last_run"] = a.last_run ? nlohmann::ordered_json(*a.last_run) : nlohmann::ordered_json(nullptr);
    out["run_count"] = a.run_count;
    out["created_at"] = a.created_at;
    return out;
}

nlohmann::ordered_json serialize_automation_run(const AutomationRun& r) {
    auto optional = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out;
    out["id"] = r.id;
    out["automation_id"] = r.automation_id;
    out["started_at"] = r.started_at;
    out["completed_at"] = optional(r.completed_at);
    out["status"] = r.status;
    out["result_json"] = r.result_json;
    out["error"] = optional(r.error);
    return out;
}

Result<Automation> load_automation(db::DbState::Guard& conn, const std::string& id) {
    static const std::string sql = fmt::format("{} WHERE id = ?1", AUTOMATION_COLUMNS);
    auto load = [&]() -> Result<Automation> {
        auto statement = TRY(conn.cached(sql));
        TRY_VOID(statement->bind_text(1, id));
        if (!TRY(statement->step())) return fail("Query returned no rows");
        return automation_from_row(*statement);
    };
    auto loaded = load();
    if (!loaded) return fail(fmt::format("Automation not found: {}", loaded.error()));
    return loaded;
}

Result<std::vector<Automation>> list_automations(db::DbState::Guard& conn) {
    static const std::string sql = fmt::format("{} ORDER BY created_at DESC", AUTOMATION_COLUMNS);
    auto statement = TRY(conn.cached(sql));
    std::vector<Automation> out;
    while (TRY(statement->step())) {
        if (auto automation = automation_from_row(*statement)) out.push_back(std::move(*automation));
    }
    return out;
}

Result<void> insert_automation(sqlite3* conn, const Automation& a) {
    auto statement = TRY(db::Statement::prepare(
        conn, "INSERT INTO automations (id, name, description, trigger_data, actions_data, enabled, last_run, run_count, "
              "created_at, site) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    TRY_VOID(statement.bind_text(1, a.id));
    TRY_VOID(statement.bind_text(2, a.name));
    TRY_VOID(statement.bind_text(3, a.description));
    TRY_VOID(statement.bind_text(4, compact(serialize_automation_trigger(a.trigger))));
    TRY_VOID(statement.bind_text(5, compact(serialize_automation_actions(a.actions))));
    TRY_VOID(statement.bind_int64(6, a.enabled ? 1 : 0));
    if (a.last_run) TRY_VOID(statement.bind_text(7, *a.last_run));
    else TRY_VOID(statement.bind_null(7));
    TRY_VOID(statement.bind_int64(8, a.run_count));
    TRY_VOID(statement.bind_text(9, a.created_at));
    TRY_VOID(statement.bind_text(10, a.site));
    TRY_VOID(statement.run());
    return {};
}

Result<void> update_automation_row(sqlite3* conn, const std::string& id, const std::string& name,
                                   const std::string& description, const std::string& trigger_data,
                                   const std::string& actions_data, const std::string& site) {
    auto statement = TRY(db::Statement::prepare(
        conn, "UPDATE automations SET name = ?1, description = ?2, trigger_data = ?3, actions_data = ?4, site = ?5 "
              "WHERE id = ?6"));
    TRY_VOID(statement.bind_text(1, name));
    TRY_VOID(statement.bind_text(2, description));
    TRY_VOID(statement.bind_text(3, trigger_data));
    TRY_VOID(statement.bind_text(4, actions_data));
    TRY_VOID(statement.bind_text(5, site));
    TRY_VOID(statement.bind_text(6, id));
    TRY_VOID(statement.run());
    return {};
}

Result<std::vector<AutomationRun>> list_runs(db::DbState::Guard& conn, const std::string& automation_id) {
    auto cached = TRY(conn.cached(
        "SELECT id, automation_id, started_at, completed_at, status, result_json, error FROM automation_runs "
        "WHERE automation_id = ?1 ORDER BY started_at DESC LIMIT 50"));
    db::Statement& statement = *cached;
    TRY_VOID(statement.bind_text(1, automation_id));
    std::vector<AutomationRun> out;
    while (TRY(statement.step())) {
        auto row = [&]() -> Result<AutomationRun> {
            AutomationRun r;
            r.id = TRY(text_column(statement, 0, "id"));
            r.automation_id = TRY(text_column(statement, 1, "automation_id"));
            r.started_at = TRY(text_column(statement, 2, "started_at"));
            r.completed_at = TRY(optional_text_column(statement, 3, "completed_at"));
            r.status = TRY(text_column(statement, 4, "status"));
            r.result_json = TRY(text_column(statement, 5, "result_json"));
            r.error = TRY(optional_text_column(statement, 6, "error"));
            return r;
        }();
        if (row) out.push_back(std::move(*row));
    }
    return out;
}

}  // namespace qir::automations
