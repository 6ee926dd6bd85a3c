#include "settings.hpp"

#include "core/json_depth.hpp"
#include "shell/app.hpp"
#include "storage/security_settings.hpp"
#include "work/job_workspace.hpp"

#include <nlohmann/json.hpp>

namespace qir::settings {
namespace {

Result<std::shared_ptr<shell::Store>> open_store(shell::App& app) { return app.stores().open(SETTINGS_FILE); }

}  // namespace

bool starts_publication(std::string_view key) {
    return key == "qir_settings" || key == "qir_workspaces" || key.starts_with("connected_sites:");
}

std::optional<std::string> get_string(shell::App& app, const std::string& key) {
    auto store = open_store(app);
    if (!store) return std::nullopt;
    auto value = (*store)->get(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Result<void> write_string(shell::App& app, const std::string& key, const std::string& value) {
    auto store = open_store(app);
    if (!store) return fail("Store error: " + store.error());
    (*store)->set(key, value);
    if (auto saved = (*store)->save(); !saved) return fail("Store save error: " + saved.error());
    if (starts_publication(key)) job_workspace::schedule_publish(app);
    return {};
}

Result<void> set_string(shell::App& app, const std::string& key, const std::string& value) {
    // Documents kept here are parsed again on every read; one too deep to parse is refused now.
    if (!json_depth::within_limit(value)) return fail(std::string(json_depth::TOO_DEEP));
    if (!security_settings::is_protected_key(key)) return write_string(app, key, value);
    std::lock_guard guard(security_settings::GUARD_LOCK);
    TRY_VOID(security_settings::guard_plain_write(app, key, value));
    return write_string(app, key, value);
}

Result<void> store_set(shell::App& app, const std::string& key, const nlohmann::json& value) {
    auto store = open_store(app);
    if (!store) return fail("Store error: " + store.error());
    (*store)->set(key, value);
    return {};
}

Result<void> store_delete(shell::App& app, const std::string& key) {
    auto store = open_store(app);
    if (!store) return fail("Store error: " + store.error());
    (*store)->remove(key);
    return {};
}

}  // namespace qir::settings

namespace qir::app {

nlohmann::json read_qir_settings(shell::App& app) {
    auto text = settings::get_string(app, "qir_settings");
    if (!text) return nullptr;
    auto parsed = json_depth::parse(*text);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}  // namespace qir::app
