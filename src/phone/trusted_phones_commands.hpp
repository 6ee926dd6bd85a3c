#pragma once
// The interface's commands of trusted phones: each reads its arguments, calls the module
// (phone/trusted_phones.hpp) and shapes the reply.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::trusted_phones_commands {

// Inline, no arguments: {offers, paired, readable}.
Result<nlohmann::ordered_json> phone_pairing_state(shell::App& app, const shell::Args& args);
// Task; `offerId`, optional `replaces` (a fingerprint): the new phone's view.
Result<nlohmann::ordered_json> phone_pair_confirm(shell::App& app, const shell::Args& args);
// Inline; `offerId`: null.
Result<nlohmann::json> phone_pair_dismiss(shell::App& app, const shell::Args& args);
// Task; `fingerprint`: null.
Result<nlohmann::json> phone_unpair(shell::App& app, const shell::Args& args);

}  // namespace qir::trusted_phones_commands
