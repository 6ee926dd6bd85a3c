#pragma once
// The interface's commands for protected settings, trusted phones and the deployer address.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::security_settings::commands {

// Task; `key`, `value`: the direction word ("unchanged", "strengthen", "weaken").
Result<nlohmann::json> change_security_setting(shell::App& app, const shell::Args& args);
// Inline, no arguments: {offers, paired, readable}.
Result<nlohmann::ordered_json> phone_pairing_state(shell::App& app, const shell::Args& args);
// Task; `offerId`, optional `replaces` (a fingerprint): the new phone's view.
Result<nlohmann::ordered_json> phone_pair_confirm(shell::App& app, const shell::Args& args);
// Inline; `offerId`: null.
Result<nlohmann::json> phone_pair_dismiss(shell::App& app, const shell::Args& args);
// Task; `fingerprint`: null.
Result<nlohmann::json> phone_unpair(shell::App& app, const shell::Args& args);
// Task; `url`, optional `token`: null.
Result<nlohmann::json> set_deployer_config(shell::App& app, const shell::Args& args);

}  // namespace qir::security_settings::commands
