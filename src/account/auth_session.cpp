// The session after sign-in: validation, the service address, sign-out and the keep-alive.
#include "account/auth.hpp"
#include "account/auth_internal.hpp"
#include "account/site_scope.hpp"
#include "core/log.hpp"
#include "phone/relay.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/db.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace qir::auth {
namespace {

using nlohmann::json;

constexpr std::string_view LOG = "qir_desktop_lib::auth";
constexpr const char* DEACTIVATE_PATH = "/api/qir/devices/deactivate/";

void remove_tokens() {
    keystore::remove_secret_logged(ACCESS_TOKEN);
    keystore::remove_secret_logged(REFRESH_TOKEN);
}

// The request's outcome is only logged: sign-out goes on whatever the service says.
void deactivate_device(const std::string& base, const std::string& device_id, std::string token) {
    if (!security_settings::is_safe_platform_address(base)) {
        keystore::wipe(token);
        log::warn(LOG, "Device deactivation skipped: the account service address is not encrypted and not on this computer");
        return;
    }
    auto request = post_request(base, DEACTIVATE_PATH, json{{"device_id", device_id}});
    request.headers.emplace_back("Authorization", "Bearer " + token);
    request.headers.emplace_back(CLIENT_TYPE_HEADER, CLIENT_TYPE);
    request.time_limit = DEACTIVATE_TIME_LIMIT;
    keystore::wipe(token);
    auto reply = shell::http_exchange::send(request);
    keystore::wipe(request.headers.front().second);
    if (!reply) log::warn(LOG, "Device deactivation failed: {}", reply.error());
    else if (!reply->success()) log::warn(LOG, "Device deactivation returned {}", shell::http_exchange::status_text(reply->status));
    else log::info(LOG, "Device deactivated on logout: {}", device_id);
}

}  // namespace

AuthState validate_auth(shell::App& app) {
    auto state = read_auth_user(app);
    if (!state.authenticated) return state;
    const std::string base = api_base_url(app);
    auto renewed = refresh_session(app, base);
    if (renewed) {
        keystore::wipe(*renewed);
        return read_auth_user(app);
    }
    if (renewed.error().kind == RefreshFailureKind::Unreachable) {
        // Being offline says nothing about the session: signing out here would throw away a
        // sign-in that works again as soon as the service answers.
        log::warn(LOG, "[auth] The account service could not be reached; the session is kept");
        return state;
    }
    remove_tokens();
    (void)settings::store_delete(app, "auth_user");  // a store that cannot be opened holds no user to remove
    return AuthState{false, std::nullopt, base};
}

Result<void> set_base_url(shell::App& app, const std::string& base_url) { return settings::set_string(app, "api_base_url", base_url); }

Result<void> logout(shell::App& app) {
    const std::string base = api_base_url(app);
    const std::string device_id = relay::device_id(app);
    if (auto token = keystore::get_secret(ACCESS_TOKEN)) deactivate_device(base, device_id, std::move(*token));
    remove_tokens();

    {
        auto store = app.stores().open(settings::SETTINGS_FILE);
        if (!store) return fail("Store error: " + store.error());
        (*store)->remove("auth_user");
        (void)(*store)->save();  // the store saves the change again on its own
    }

    if (auto state = db::try_db_state(app)) {
        auto conn = state->lock();
        // One statement per table without a transaction: the tables emptied before a failure stay empty.
        for (const char* table : SIGN_OUT_TABLES) TRY_VOID(db::exec(conn, fmt::format("DELETE FROM {}", table)));
    }

    // Signed out whatever the site's servers do; a site left active is said (each server that
    // did not follow has logged its own failure).
    if (auto switched = site_scope::switch_active_site(app, std::nullopt, std::nullopt); !switched)
        log::warn(LOG, "Sign-out could not clear the active site: {}", switched.error());
    return {};
}

// ---- keep-alive ----

unsigned keep_session_alive(shell::App& app, unsigned failures) {
    if (!keystore::get_secret(ACCESS_TOKEN)) return 0;
    auto renewed = refresh_session(app, api_base_url(app));
    if (!renewed) {
        ++failures;
        log::warn(LOG, "Token keepalive refresh failed ({}/{}): {}", failures, KEEPALIVE_FAILURES_TO_EXPIRE, renewed.error().message);
        if (failures < KEEPALIVE_FAILURES_TO_EXPIRE) return failures;
        log::error(LOG, "Token keepalive: {} consecutive failures, expiring session", KEEPALIVE_FAILURES_TO_EXPIRE);
        expire_session(app);
        return 0;
    }
    keystore::wipe(*renewed);
    if (failures > 0) log::info(LOG, "Token keepalive refresh recovered after {} failures", failures);
    log::debug(LOG, "Token keepalive refresh succeeded");
    return 0;
}

rt::Timer spawn_token_keepalive(shell::App& app) {
    // Only the loop's own runs touch the count, one at a time.
    auto failures = std::make_shared<unsigned>(0);
    return spawn_token_keepalive(app, [failures](shell::App& a) { *failures = keep_session_alive(a, *failures); });
}

rt::Timer spawn_token_keepalive(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, KEEPALIVE_FIRST_DELAY, KEEPALIVE_PERIOD, std::move(pass));
}

}  // namespace qir::auth
