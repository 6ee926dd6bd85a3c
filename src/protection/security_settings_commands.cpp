#include "protection/security_settings_commands.hpp"

#include "shell/ipc.hpp"
#include "protection/security_settings.hpp"

#include <nlohmann/json.hpp>

namespace qir::security_settings::commands {

Result<nlohmann::json> change_security_setting(shell::App& app, const shell::Args& args) {
    auto key = TRY(args.text("key"));
    auto value = TRY(args.text("value"));
    auto direction = TRY(guarded_change(app, key, value));
    return std::string(direction_word(direction));
}

Result<nlohmann::ordered_json> phone_pairing_state(shell::App& app, const shell::Args&) {
    return security_settings::phone_pairing_state(app);
}

Result<nlohmann::ordered_json> phone_pair_confirm(shell::App& app, const shell::Args& args) {
    auto offer_id = TRY(args.text("offerId"));
    auto replaces = TRY(args.opt<std::string>("replaces"));
    return security_settings::phone_pair_confirm(app, offer_id, replaces);
}

Result<nlohmann::json> phone_pair_dismiss(shell::App&, const shell::Args& args) {
    auto offer_id = TRY(args.text("offerId"));
    security_settings::phone_pair_dismiss(offer_id);
    return nullptr;
}

Result<nlohmann::json> phone_unpair(shell::App& app, const shell::Args& args) {
    auto fingerprint = TRY(args.text("fingerprint"));
    TRY_VOID(security_settings::phone_unpair(app, fingerprint));
    return nullptr;
}

Result<nlohmann::json> set_deployer_config(shell::App& app, const shell::Args& args) {
    auto url = TRY(args.text("url"));
    auto token = TRY(args.opt<std::string>("token"));
    TRY_VOID(security_settings::set_deployer_config(app, url, token));
    return nullptr;
}

}  // namespace qir::security_settings::commands
