#include "account/auth_sign_in.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "phone/relay.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/security_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <climits>
#include <unistd.h>

namespace qir::auth {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view LOG = "qir_desktop_lib::auth";
constexpr const char* PENDING_EMAIL = "auth_pending_email";
constexpr const char* LOGIN_PATH = "/api/auth/token/";
constexpr const char* VERIFY_OTP_PATH = "/api/users/verify-otp/";
constexpr const char* RESEND_OTP_PATH = "/api/users/resend-otp/";
constexpr const char* REGISTER_PATH = "/api/qir/devices/register/";

constexpr const char* NO_PENDING_LOGIN = "No pending login. Please start over.";
constexpr const char* NOT_AUTHENTICATED = "Not authenticated";
constexpr const char* DEFAULT_DEVICE_NAME = "QIR Desktop";
// The operating system the device registration names; the same word the rest of this build reports.
constexpr const char* PLATFORM_NAME = "linux";

std::atomic<FullSync> FULL_SYNC{nullptr};

struct Tokens {
    keystore::SecretText access;
    keystore::SecretText refresh;
    json user;
    bool otp_required = false;
};

// The tokens and the user of a 2xx sign-in reply; the texts name what is missing.
Result<Tokens> read_tokens(const shell::http_exchange::Response& reply, const char* parse_failure, const char* missing_access,
                           const char* missing_refresh) {
    auto parsed = parse_json(reply.body);
    if (!parsed) return fail(parse_failure + json_error(reply.body));
    auto access = json_member::text(*parsed, "access_token");
    if (!access) return fail(missing_access);
    auto refresh = json_member::text(*parsed, "refresh_token");
    if (!refresh) return fail(missing_refresh);
    Tokens tokens{keystore::SecretText(std::move(*access)), keystore::SecretText(std::move(*refresh)), json(), false};
    if (auto user = parsed->find("user"); user != parsed->end()) tokens.user = *user;
    // Only the JSON value true asks for a code; "true" or 1 do not.
    if (auto otp = parsed->find("otpRequired"); otp != parsed->end()) tokens.otp_required = *otp == json(true);
    for (auto& [name, value] : parsed->items())
        if (value.is_string() && (name == "access_token" || name == "refresh_token")) keystore::wipe(value.get_ref<std::string&>());
    return tokens;
}

std::optional<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

Result<void> remove_and_save(shell::App& app, std::initializer_list<const char*> keys) {
    auto store = app.stores().open(settings::SETTINGS_FILE);
    if (!store) return fail("Store error: " + store.error());
    for (const char* key : keys) (*store)->remove(key);
    (void)(*store)->save();  // a later save writes the same map
    return {};
}

}  // namespace

Result<ordered_json> login(shell::App& app, const std::string& email, const std::string& password) {
    const std::string base = TRY(security_settings::safe_platform_base_url(app));
    auto request = post_request(base, LOGIN_PATH, json{{"username", email}, {"password", password}});
    request.headers.emplace_back(CLIENT_TYPE_HEADER, CLIENT_TYPE);
    auto reply = shell::http_exchange::send(request);
    keystore::wipe(*request.json_body);
    if (!reply) return fail("Login request failed: " + reply.error());
    if (!reply->success()) {
        if (auto error = json_member::text(parse_json(shell::http_exchange::body_text(*reply)).value_or(json()), "error")) return fail(*error);
        return fail(fmt::format("Login failed ({})", shell::http_exchange::status_text(reply->status)));
    }
    auto tokens = read_tokens(*reply, "Failed to parse login response: ", "Missing access_token in response",
                              "Missing refresh_token in response");
    keystore::wipe(reply->body);
    if (!tokens) return fail(tokens.error());

    if (tokens->otp_required) {
        // The tokens of this reply are dropped unused: the session begins with the code.
        TRY_VOID(settings::set_string(app, PENDING_EMAIL, email));
        ordered_json pending = ordered_json::object();
        pending["authenticated"] = false;
        pending["base_url"] = base;
        pending["otp_required"] = true;
        pending["user"] = nullptr;
        return pending;
    }
    auto state = TRY(finish_login(app, tokens->access.expose(), tokens->refresh.expose(), tokens->user));
    return to_json(state);
}

Result<AuthState> verify_otp(shell::App& app, const std::string& otp) {
    const std::string base = TRY(security_settings::safe_platform_base_url(app));
    auto pending = settings::get_string(app, PENDING_EMAIL);
    if (!pending) return fail(NO_PENDING_LOGIN);
    auto reply = shell::http_exchange::send(post_request(base, VERIFY_OTP_PATH, json{{"username", *pending}, {"otp", otp}}));
    if (!reply) return fail("OTP verification request failed: " + reply.error());
    if (!reply->success()) {
        auto body = parse_json(shell::http_exchange::body_text(*reply));
        if (body && body->is_object()) {
            // The first of these members that is present decides, even when it is not text.
            for (const char* name : {"error", "detail", "message"}) {
                auto it = body->find(name);
                if (it == body->end()) continue;
                if (it->is_string()) return fail(it->get<std::string>());
                break;
            }
        }
        return fail(fmt::format("OTP verification failed ({})", shell::http_exchange::status_text(reply->status)));
    }
    auto tokens = read_tokens(*reply, "Failed to parse OTP response: ", "Missing access_token in OTP response",
                              "Missing refresh_token in OTP response");
    keystore::wipe(reply->body);
    if (!tokens) return fail(tokens.error());
    TRY_VOID(remove_and_save(app, {PENDING_EMAIL}));
    return finish_login(app, tokens->access.expose(), tokens->refresh.expose(), tokens->user);
}

Result<void> resend_otp(shell::App& app) {
    const std::string base = TRY(security_settings::safe_platform_base_url(app));
    auto pending = settings::get_string(app, PENDING_EMAIL);
    if (!pending) return fail(NO_PENDING_LOGIN);
    auto reply = shell::http_exchange::send(post_request(base, RESEND_OTP_PATH, json{{"username", *pending}}));
    if (!reply) return fail("Resend OTP request failed: " + reply.error());
    if (!reply->success())
        return fail(fmt::format("Resend OTP failed ({}): {}", shell::http_exchange::status_text(reply->status), shell::http_exchange::body_text(*reply)));
    return {};
}

AuthUser user_from_reply(const json& user) {
    AuthUser record;
    if (!user.is_object()) return record;
    if (auto id = user.find("id"); id != user.end()) {
        if (id->is_string()) record.id = id->get<std::string>();
        else if (id->is_number()) record.id = id->dump();
    }
    record.email = json_member::text(user, "email").value_or("");
    record.first_name = json_member::text(user, "first_name").value_or("");
    record.last_name = json_member::text(user, "last_name").value_or("");
    return record;
}

Result<AuthState> finish_login(shell::App& app, const std::string& access_token, const std::string& refresh_token,
                               const json& user) {
    TRY_VOID(keystore::set_secret(ACCESS_TOKEN, access_token));
    TRY_VOID(keystore::set_secret(REFRESH_TOKEN, refresh_token));

    {
        auto store = app.stores().open(settings::SETTINGS_FILE);
        if (!store) return fail("Store error: " + store.error());
        (*store)->set("auth_user", json::parse(to_json(user_from_reply(user)).dump()));
        (void)(*store)->save();  // the store saves the change again on its own
    }

    if (!register_device(app)) {
        // The vault could not give back the token just stored: the sign-in cannot be used.
        (void)remove_and_save(app, {"auth_access_token", "auth_refresh_token", "auth_user"});
        return fail(NOT_AUTHENTICATED);
    }
    settings::request_publication(app);
    spawn_initial_sync(app);
    return read_auth_user(app);
}

std::string device_name(std::optional<std::string> host_name) {
    if (!host_name || !unicode::valid_utf8(*host_name)) return DEFAULT_DEVICE_NAME;
    std::string_view trimmed = unicode::trim_white_space(*host_name);
    if (trimmed.empty()) return DEFAULT_DEVICE_NAME;
    return std::string(trimmed);
}

Result<void> register_device(shell::App& app) {
    const std::string base = TRY(security_settings::safe_platform_base_url(app));
    const std::string id = relay::device_id(app);
    const std::string name = device_name(host_name());
    auto token = keystore::get_secret(ACCESS_TOKEN);
    if (!token) return fail(NOT_AUTHENTICATED);

    auto request = post_request(base, REGISTER_PATH,
                                json{{"device_id", id}, {"device_name", name}, {"platform", PLATFORM_NAME}, {"app_version", QIR_VERSION}});
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.time_limit = REGISTER_TIME_LIMIT;
    keystore::wipe(*token);
    auto reply = shell::http_exchange::send(request);
    keystore::wipe(request.headers.back().second);

    if (!reply) log::warn(LOG, "Device registration failed (non-fatal): {}", reply.error());
    else if (reply->success()) log::info(LOG, "Device registered: {} ({})", name, id);
    else if (reply->status == 409) log::warn(LOG, "Device conflict (409) — backend should auto-replace; treating as non-fatal");
    else log::warn(LOG, "Device registration returned {}", shell::http_exchange::status_text(reply->status));
    return {};
}

void set_full_sync(FullSync sync) { FULL_SYNC.store(sync); }

void spawn_initial_sync(shell::App& app) {
    auto full_sync = FULL_SYNC.load();
    if (!full_sync) return;
    // The sync outlives the call that finished the sign-in, so it holds the App while it runs: an
    // App that ends meanwhile waits for it instead of leaving it a freed world.
    shell::spawn_holding(app, [full_sync](shell::App& app) {
        if (auto synced = full_sync(app)) log::info(LOG, "Initial sync after login completed");
        else log::warn(LOG, "Initial sync after login failed: {}", synced.error());
    });
}

}  // namespace qir::auth
