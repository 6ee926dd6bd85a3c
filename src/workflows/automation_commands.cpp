#include "workflows/automation_commands.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "workflows/automation_consent.hpp"
#include "workflows/automations.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <system_error>

namespace qir::automation_commands {
namespace {

constexpr const char* DB_NOT_READY = "The local database is not ready.";
constexpr const char* CONSENT_LOG = "qir_desktop_lib::automation_consent";

const nlohmann::json* member(const nlohmann::json& data, const char* key) {
    if (!data.is_object()) return nullptr;
    auto found = data.find(key);
    return found != data.end() ? &*found : nullptr;
}

Result<std::shared_ptr<db::DbState>> database(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return fail(DB_NOT_READY);
    return state;
}

nlohmann::json as_json(const nlohmann::ordered_json& value) { return nlohmann::json::parse(value.dump()); }

// An id names one file directly in the folder: nothing that reaches another folder, and no
// hidden file.
Result<std::filesystem::path> definition_path(shell::App& app, const std::string& id) {
    bool plain = !id.empty() && id.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos &&
                 id.find("..") == std::string::npos && !id.starts_with('.');
    if (!plain) return fail(fmt::format("'{}' can't be used as a custom automation id: use a plain name, "
                                        "without slashes, \"..\" or a leading dot.", unicode::lossy_utf8(id)));
    auto dir = custom_automations_dir(app);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir / (id + ".json");
}

std::string path_text(const std::filesystem::path& path) { return unicode::lossy_utf8(path.native()); }

}  // namespace

Result<nlohmann::json> get_automations(shell::App& app, const shell::Args&) {
    auto state = TRY(database(app));
    auto conn = state->lock();
    auto list = TRY(automations::list_automations(conn));
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : list) out.push_back(automations::serialize_automation(a));
    return as_json(out);
}

Result<nlohmann::json> create_automation(shell::App& app, const shell::Args& args) {
    auto data = TRY(json_depth::parse_checked(TRY(args.text("data"))));
    automations::Automation a;
    a.id = util::uuid_v4();
    a.name = json_member::text(data, "name").value_or("");
    a.description = json_member::text(data, "description").value_or("");
    a.site = json_member::text(data, "site").value_or("");
    a.trigger = automations::default_trigger();
    // An unreadable trigger used to become an hourly schedule, sending an event's e-mails and
    // webhooks every hour; it is refused instead.
    if (auto trigger = member(data, "trigger")) {
        auto read = automations::trigger_from_value(*trigger);
        if (!read) return fail(fmt::format("The trigger isn't readable: {}", read.error()));
        a.trigger = std::move(*read);
    }
    if (auto actions = member(data, "actions")) {
        auto read = automations::actions_from_value(*actions);
        if (!read) return fail(fmt::format("The actions aren't readable: {}", read.error()));
        a.actions = std::move(*read);
    }
    if (auto enabled = member(data, "enabled"); enabled && enabled->is_boolean()) a.enabled = enabled->get<bool>();
    a.created_at = rt::now_text();
    auto state = TRY(database(app));
    {
        auto conn = state->lock();
        TRY_VOID(automations::insert_automation(conn, a));
    }
    return as_json(automations::serialize_automation(a));
}

Result<nlohmann::json> update_automation(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto data = TRY(json_depth::parse_checked(TRY(args.text("data"))));
    std::string trigger_text = "{}";
    std::string actions_text = "[]";
    if (auto trigger = member(data, "trigger")) {
        auto read = automations::trigger_from_value(*trigger);
        if (!read) return fail(fmt::format("The trigger isn't readable: {}", read.error()));
        trigger_text = trigger->dump();
    }
    if (auto actions = member(data, "actions")) {
        auto read = automations::actions_from_value(*actions);
        if (!read) return fail(fmt::format("The actions aren't readable: {}", read.error()));
        actions_text = actions->dump();
    }
    auto state = TRY(database(app));
    auto conn = state->lock();
    TRY_VOID(automations::update_automation_row(conn, id, json_member::text(data, "name").value_or(""),
                                                json_member::text(data, "description").value_or(""), trigger_text, actions_text,
                                                json_member::text(data, "site").value_or("")));
    // What was approved no longer describes what the automation does.
    auto withdrawn = automation_consent::revoke_consent(conn, id);
    if (!withdrawn) {
        log::warn(CONSENT_LOG, "[automation_consent] could not withdraw consent for {}: {}", id, withdrawn.error());
    } else if (*withdrawn) {
        // A row the audit cannot write is logged there.
        (void)audit::append_row(conn, "automation_consent", id, "consent withdrawn: the automation was edited", "revoked");
    }
    return nullptr;
}

Result<nlohmann::json> delete_automation(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto state = TRY(database(app));
    auto conn = state->lock();
    {
        auto statement = TRY(db::Statement::prepare(conn, "DELETE FROM automations WHERE id = ?1"));
        TRY_VOID(statement.bind_text(1, id));
        TRY_VOID(statement.run());
    }
    if (TRY(automation_consent::remove_consent(conn, id)) &&
        !audit::append_row(conn, "automation_consent", id, "consent removed: the automation was deleted", "revoked"))
        log::warn(CONSENT_LOG, "[automation_consent] removal of the consent for {} could not be audited", id);
    return nullptr;
}

Result<nlohmann::json> toggle_automation(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto state = TRY(database(app));
    auto conn = state->lock();
    auto statement = TRY(db::Statement::prepare(
        conn, "UPDATE automations SET enabled = CASE WHEN enabled = 1 THEN 0 ELSE 1 END WHERE id = ?1"));
    TRY_VOID(statement.bind_text(1, id));
    TRY_VOID(statement.run());
    return nullptr;
}

Result<nlohmann::json> get_automation_runs(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("automationId"));
    auto state = TRY(database(app));
    auto conn = state->lock();
    auto runs = TRY(automations::list_runs(conn, id));
    auto out = nlohmann::ordered_json::array();
    for (const auto& r : runs) out.push_back(automations::serialize_automation_run(r));
    return as_json(out);
}

Result<nlohmann::json> run_automation(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto state = TRY(database(app));
    automations::Automation automation;
    {
        auto conn = state->lock();
        automation = TRY(automations::load_automation(conn, id));
    }
    return automations::run_automation(app, automation);
}

std::filesystem::path custom_automations_dir(shell::App& app) {
    const auto& data = app.paths().data_dir;
    if (data.empty()) return "custom-automations";
    return data / "custom-automations";
}

Result<nlohmann::json> save_custom_automation(shell::App& app, const shell::Args& args) {
    auto text = TRY(args.text("definitionJson"));
    auto definition = TRY(json_depth::parse_checked(text));
    auto id = json_member::text(definition, "id").value_or("");
    if (id.empty()) return fail("Definition must have an 'id' field");
    auto path = TRY(definition_path(app, id));
    auto written = fs_atomic::write_file(path, text, 0644);
    if (!written) return fail(fmt::format("Write failed: {}", written.error()));
    return path_text(path);
}

Result<nlohmann::json> list_custom_automations(shell::App& app, const shell::Args&) {
    auto dir = custom_automations_dir(app);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    auto out = nlohmann::json::array();
    std::filesystem::directory_iterator entries(dir, error);
    if (error) return out;
    for (const auto& entry : entries) {
        const auto& path = entry.path();
        if (path.extension() != ".json" || !entry.is_regular_file(error)) continue;
        auto text = file_read::read_own(path);
        if (!text || !unicode::valid_utf8(*text)) continue;
        auto value = json_depth::parse(*text);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
}

Result<nlohmann::json> delete_custom_automation(shell::App& app, const shell::Args& args) {
    auto path = TRY(definition_path(app, TRY(args.text("id"))));
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return nullptr;
    if (!std::filesystem::remove(path, error) && error) return fail(fmt::format("Delete failed: {}", error.message()));
    return nullptr;
}

Result<nlohmann::json> get_custom_automation_path(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto path = TRY(definition_path(app, id));
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
        return fail(fmt::format("Custom automation '{}' not found", id));
    return path_text(path);
}

}  // namespace qir::automation_commands
