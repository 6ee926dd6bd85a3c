#include "workflows/automation_consent.hpp"

#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "storage/db.hpp"
#include "storage/signing.hpp"
#include "workflows/automations.hpp"

#include <nlohmann/json.hpp>

#include <sqlite3.h>

namespace qir::automation_consent {

std::string canonical_json(const nlohmann::json& value) { return signing::json_bytes(value); }

std::string canonical_sha256(const nlohmann::json& value) { return util::sha256_hex(canonical_json(value)); }

nlohmann::json definition_value(const automations::Automation& automation) {
    auto actions = nlohmann::json::array();
    for (const auto& action : automation.actions) actions.push_back({{"type", action.type}, {"config", action.config}});
    return {{"id", automation.id},
            {"name", automation.name},
            {"description", automation.description},
            {"site", automation.site},
            {"trigger", {{"type", automation.trigger.type}, {"config", automation.trigger.config}}},
            {"actions", std::move(actions)}};
}

std::string definition_hash(const automations::Automation& automation) {
    return canonical_sha256(definition_value(automation));
}

Result<bool> revoke_consent(sqlite3* conn, const std::string& automation_id) {
    auto statement = TRY(db::Statement::prepare(
        conn, "UPDATE automation_consents SET revoked_at = ?2 WHERE automation_id = ?1 AND revoked_at IS NULL"));
    TRY_VOID(statement.bind_text(1, automation_id));
    TRY_VOID(statement.bind_text(2, db::rfc3339_utc(rt::clock().now())));
    (void)TRY(statement.step());
    return sqlite3_changes(conn) > 0;
}

Result<bool> remove_consent(sqlite3* conn, const std::string& automation_id) {
    auto statement = TRY(db::Statement::prepare(conn, "DELETE FROM automation_consents WHERE automation_id = ?1"));
    TRY_VOID(statement.bind_text(1, automation_id));
    (void)TRY(statement.step());
    return sqlite3_changes(conn) > 0;
}

}  // namespace qir::automation_consent
