#pragma once
// The one road by which a weakening change of a protected setting is made: described in
// plain words, confirmed by the device owner, re-checked, audited, then written. The
// deployer address in the vault and the owner's confirmation of single actions take it too.
#include "core/result.hpp"
#include "protection/local_auth.hpp"
#include "protection/security_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::security_settings {

// ---- guarded changes ----

// None, or the refusal of a weakening change whose shape the owner could not judge.
std::optional<std::string> validate_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value);
// The prompt text: what the owner is asked to allow.
std::string describe_change(std::string_view key, std::optional<std::string_view> old_value, std::string_view new_value);

// Classifies; writes a change that does not weaken at once; otherwise validates, describes,
// asks the device owner, re-checks that the value did not move, audits, then writes.
Result<ChangeDirection> guarded_change(shell::App& app, const std::string& key, const std::string& new_value);

// The guarded change for removing a trusted phone: a removal never weakens, so it never
// prompts; should it ever classify as weakening it is refused as a failed owner check.
Result<ChangeDirection> guarded_removal(shell::App& app, const std::string& key, const std::string& new_value);

// "{prefix}: {reason}", the prefix written once: a reason that already carries it is kept.
std::string refusal(std::string_view prefix, std::string_view reason);

// Asks the device owner to confirm an action described in plain words (`prompt`), with an
// audit entry under `action` whose detail is `audit_detail` and the outcome's note; every
// refusal carries `refusal_prefix` once and names the `subject` when the prompt cannot be
// shown. Confirmed, the caller receives the owner-prompt turn and keeps it until its own
// write has ended, so a prompt and the write that follows it never overlap another's.
inline constexpr std::string_view GIT_ACTION = "this git action";
Result<local_auth::OwnerPromptTurn> confirm_sensitive_action(shell::App& app, const std::string& prompt, const std::string& action,
                                                             const std::string& refusal_prefix, const std::string& audit_detail,
                                                             std::string_view subject = GIT_ACTION);

// ---- deployer ----

// The vault entry "deployer.url", else the settings deployer_url, else fastapi_url; the
// default address when that is blank or none exists.
std::string current_deployer_url(shell::App& app);
Result<void> set_deployer_config(shell::App& app, const std::string& url, const std::optional<std::string>& token);

}  // namespace qir::security_settings
