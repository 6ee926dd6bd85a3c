#include "phone/trusted_phones_commands.hpp"

#include "phone/trusted_phones.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::trusted_phones_commands {

Result<nlohmann::ordered_json> phone_pairing_state(shell::App& app, const shell::Args&) {
    return trusted_phones::phone_pairing_state(app);
}

Result<nlohmann::ordered_json> phone_pair_confirm(shell::App& app, const shell::Args& args) {
    auto offer_id = TRY(args.text("offerId"));
    auto replaces = TRY(args.opt<std::string>("replaces"));
    return trusted_phones::phone_pair_confirm(app, offer_id, replaces);
}

Result<nlohmann::json> phone_pair_dismiss(shell::App&, const shell::Args& args) {
    auto offer_id = TRY(args.text("offerId"));
    trusted_phones::phone_pair_dismiss(offer_id);
    return nullptr;
}

Result<nlohmann::json> phone_unpair(shell::App& app, const shell::Args& args) {
    auto fingerprint = TRY(args.text("fingerprint"));
    TRY_VOID(trusted_phones::phone_unpair(app, fingerprint));
    return nullptr;
}

}  // namespace qir::trusted_phones_commands
