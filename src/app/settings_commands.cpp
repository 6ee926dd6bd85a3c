#include "app/settings_commands.hpp"

#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::app::settings_commands {
namespace {

constexpr const char* SECRET_KEY_REFUSED =
    "'{}' holds a secret, which QIR keeps in the system keyring and never in the settings file; {} stores it there.";

// Secrets neither enter nor leave the settings file through the plain commands.
Result<void> refuse_secret_key(std::string_view key) {
    if (auto command = settings::vault_command_for(key)) return fail(fmt::format(SECRET_KEY_REFUSED, key, *command));
    return {};
}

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
    TRY_VOID(refuse_secret_key(key));
    auto value = settings::get_string(app, key);
    return value ? nlohmann::json(*value) : nlohmann::json();
}

Result<nlohmann::json> save_setting(shell::App& app, const shell::Args& args) {
    auto key = TRY(args.text("key"));
    auto value = TRY(args.text("value"));
    TRY_VOID(refuse_secret_key(key));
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
