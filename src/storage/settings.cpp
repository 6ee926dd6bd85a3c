#include "storage/settings.hpp"

#include "core/json_depth.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

namespace qir::settings {
namespace {

Result<std::shared_ptr<shell::Store>> open_store(shell::App& app) { return app.stores().open(SETTINGS_FILE); }

std::atomic<PublicationHook> PUBLICATION_HOOK{nullptr};

}  // namespace

std::optional<std::string_view> vault_command_for(std::string_view key) {
    if (key == "auth_access_token" || key == "auth_refresh_token") return "auth_login";
    if (key == "admin_api_key") return "admin_set_api_key";
    if (key == "deployer_token") return "set_deployer_config";
    constexpr std::string_view CLOUD = "cloud_", API_KEY = "_api_key";
    if (key.size() > CLOUD.size() + API_KEY.size() && key.starts_with(CLOUD) && key.ends_with(API_KEY)) return "save_cloud_provider";
    return std::nullopt;
}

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

bool is_on(shell::App& app, const std::string& key) {
    auto store = open_store(app);
    if (!store) return false;
    auto value = (*store)->get(key);
    return value && (*value == "true" || *value == true);
}

Result<void> write_string(shell::App& app, const std::string& key, const std::string& value) {
    auto store = open_store(app);
    if (!store) return fail("Store error: " + store.error());
    if (auto saved = (*store)->set_and_save(key, value); !saved) return fail("Store save error: " + saved.error());
    if (starts_publication(key)) request_publication(app);
    return {};
}

std::optional<std::string> active_client_id(shell::App& app) {
    auto value = get_string(app, "active_client_id");
    if (!value || util::trim_ascii(*value).empty()) return std::nullopt;
    return value;
}

void set_publication_hook(PublicationHook hook) { PUBLICATION_HOOK.store(hook); }

void request_publication(shell::App& app) {
    if (auto hook = PUBLICATION_HOOK.load()) hook(app);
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

nlohmann::json read_qir_settings(shell::App& app) {
    auto text = settings::get_string(app, "qir_settings");
    if (!text) return nullptr;
    auto parsed = json_depth::parse(*text);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}  // namespace qir::settings
