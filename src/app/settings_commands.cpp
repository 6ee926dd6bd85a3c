#include "app/settings_commands.hpp"

#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

namespace qir::app::settings_commands {
namespace {

// Absent documents read as the text "{}", never null.
nlohmann::json document_or_empty(shell::App& app, const char* key) {
    return settings::get_string(app, key).value_or("{}");
}

Result<nlohmann::json> save(shell::App& app, const std::string& key, const std::string& value) {
    TRY_VOID(settings::set_string(app, key, value));
    return nullptr;
}

}  // namespace

Result<nlohmann::json> get_setting_value(shell::App& app, const shell::Args& args) {
    auto key = TRY(args.text("key"));
    auto value = settings::get_string(app, key);
    return value ? nlohmann::json(*value) : nlohmann::json();
}

Result<nlohmann::json> save_setting(shell::App& app, const shell::Args& args) {
    auto key = TRY(args.text("key"));
    auto value = TRY(args.text("value"));
    return save(app, key, value);
}

Result<nlohmann::json> load_qir_settings(shell::App& app, const shell::Args&) { return document_or_empty(app, "qir_settings"); }

Result<nlohmann::json> save_qir_settings(shell::App& app, const shell::Args& args) {
    return save(app, "qir_settings", TRY(args.text("settingsJson")));
}

Result<nlohmann::json> load_workspaces(shell::App& app, const shell::Args&) { return document_or_empty(app, "qir_workspaces"); }

Result<nlohmann::json> save_workspaces(shell::App& app, const shell::Args& args) {
    return save(app, "qir_workspaces", TRY(args.text("dataJson")));
}

}  // namespace qir::app::settings_commands
