#pragma once
// The signed-in session's keep-alive.
#include "shell/app_loop.hpp"

#include <chrono>

namespace qir::auth {

inline constexpr std::chrono::seconds KEEPALIVE_FIRST_DELAY{60};
inline constexpr std::chrono::seconds KEEPALIVE_PERIOD{2700};

// One pass: refreshes the access token when one exists; after three failures in a row the
// session expires and "session-expired" is announced.
void keep_session_alive(shell::App& app);

// A first pass after 60 s, then every 2700 s.
rt::Timer spawn_token_keepalive(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_token_keepalive(shell::App& app, shell::Pass<> pass);

}  // namespace qir::auth
