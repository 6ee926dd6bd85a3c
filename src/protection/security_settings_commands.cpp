#include "protection/security_settings_commands.hpp"

#include "protection/security_settings.hpp"
#include "protection/security_settings_change.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::security_settings_commands {

Result<nlohmann::json> change_security_setting(shell::App& app, const shell::Args& args) {
    auto key = TRY(args.text("key"));
    auto value = TRY(args.text("value"));
    auto direction = TRY(security_settings::guarded_change(app, key, value));
    return std::string(security_settings::direction_word(direction));
}

Result<nlohmann::json> set_deployer_config(shell::App& app, const shell::Args& args) {
    auto url = TRY(args.text("url"));
    auto token = TRY(args.opt<std::string>("token"));
    TRY_VOID(security_settings::set_deployer_config(app, url, token));
    return nullptr;
}

}  // namespace qir::security_settings_commands
