#pragma once
// Sign-in: the password step, the one-time code, finishing and the device registration.
#include "account/auth.hpp"

namespace qir::auth {

// The password step: the signed-in state, or {authenticated, base_url, otp_required, user}
// when the service asks for a one-time code (the address is then kept as "auth_pending_email").
Result<nlohmann::ordered_json> login(shell::App& app, const std::string& email, const std::string& password);
// The code step for the pending address.
Result<AuthState> verify_otp(shell::App& app, const std::string& otp);
// Asks the service to send the code again.
Result<void> resend_otp(shell::App& app);

// Stores the tokens and the user, registers the device, asks for a workspace publication and
// starts the first full sync without waiting for it.
Result<AuthState> finish_login(shell::App& app, const std::string& access_token, const std::string& refresh_token,
                               const nlohmann::json& user);
// The user record sign-in stores: texts taken as given (a numeric id in decimal), anything
// else empty, no client.
AuthUser user_from_reply(const nlohmann::json& user);
// Fails when the vault holds no access token or the service address is not safe to send it
// to (security_settings::safe_platform_base_url); the request's outcome is only logged.
Result<void> register_device(shell::App& app);
// The host's name trimmed; "QIR Desktop" when there is none, it is blank or not UTF-8.
std::string device_name(std::optional<std::string> host_name);
// The account's full data sync lives above the account (sync/): the start-up installs it, and
// each sign-in starts it.
using FullSync = Result<void> (*)(shell::App& app);
void set_full_sync(FullSync sync);
// The installed full sync on a task of its own, its outcome logged; nothing before it is installed.
void spawn_initial_sync(shell::App& app);

}  // namespace qir::auth
