#pragma once
// The session after sign-in: validation, the service address, sign-out and the keep-alive.
#include "account/auth.hpp"

namespace qir::auth {

// Renews the session. The signed-in state on success; when the service refuses the session
// the tokens and the user are removed and the signed-out state answered. A service that
// cannot be reached leaves the session as it is.
AuthState validate_auth(shell::App& app);
// Stores the address through the protected-settings guard, unchanged.
Result<void> set_base_url(shell::App& app, const std::string& base_url);
// Deactivates the device (at most 5 s), removes the tokens and the user, empties the account
// tables and clears the active site.
Result<void> logout(shell::App& app);

// One pass with the failure count so far; answers the new count. Three failures in a row
// announce "session-expired" and start the count again.
unsigned keep_session_alive(shell::App& app, unsigned failures);

// A first pass after 60 s, then every 2700 s.
rt::Timer spawn_token_keepalive(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_token_keepalive(shell::App& app, shell::Pass<> pass);

}  // namespace qir::auth
