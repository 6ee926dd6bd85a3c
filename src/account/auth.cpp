#include "account/auth.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::auth {

void keep_session_alive(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::auth", "[auth] the session keep-alive is not available yet");
}

rt::Timer spawn_token_keepalive(shell::App& app) { return spawn_token_keepalive(app, keep_session_alive); }

rt::Timer spawn_token_keepalive(shell::App& app, Pass pass) {
    return rt::run_every(KEEPALIVE_FIRST_DELAY, KEEPALIVE_PERIOD, [&app, pass = std::move(pass)](std::stop_token) { pass(app); });
}

}  // namespace qir::auth
