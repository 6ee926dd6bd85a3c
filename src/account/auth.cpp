// The account service client: addresses, authenticated requests, the token refresh and the
// session state.
#include "account/auth.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::auth {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- shared with the sign-in and session files ----

std::string json_error(std::string_view text) {
    try {
        [[maybe_unused]] auto parsed = json::parse(text);
        return "unexpected reply";
    } catch (const json::exception& e) {
        return json_depth::reader_text(e.what());
    }
}

std::optional<json> parse_json(std::string_view text) {
    auto value = json_depth::parse(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string body_json(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

shell::http_exchange::Request post_request(std::string_view base, std::string_view path, const json& body) {
    shell::http_exchange::Request request;
    request.method = "POST";
    request.url = request_url(base, path);
    request.json_body = body_json(body);
    return request;
}

void expire_session(shell::App& app) { app.emit(SESSION_EXPIRED_EVENT, nullptr); }

namespace {

constexpr std::string_view LOG = "qir_desktop_lib::auth";
constexpr const char* REFRESH_PATH = "/api/auth/token/refresh/";

constexpr const char* NOT_AUTHENTICATED = "Not authenticated. Please log in.";
constexpr const char* SESSION_EXPIRED = "Session expired. Please log in again.";
constexpr const char* REFRESH_MISSING_ACCESS = "Refresh response missing access token";

// A refusal of the token itself; other statuses (server errors, a wrong address, rate limits)
// say nothing about the session.
bool refuses_token(long status) { return status == 400 || status == 401 || status == 403; }

shell::http_exchange::Request bearer_request(std::string_view method, const std::string& url, const std::string& token,
                                      const std::optional<json>& body) {
    shell::http_exchange::Request request;
    request.method = std::string(method);
    request.url = url;
    request.headers.emplace_back("Authorization", "Bearer " + token);
    if (body) request.json_body = body_json(*body);
    return request;
}

Result<json> parse_reply(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return fail("Failed to parse response: " + json_error(body));
    return std::move(*parsed);
}

// The body of the answer, a successful one.
Result<std::string> authenticated_request(shell::App& app, std::string_view method, std::string_view path, std::optional<json> body) {
    const std::string base = TRY(security_settings::safe_platform_base_url(app));
    const std::string url = request_url(base, path);
    auto token = keystore::get_secret(ACCESS_TOKEN);
    if (!token) return fail(NOT_AUTHENTICATED);

    auto first = shell::http_exchange::send(bearer_request(method, url, *token, body));
    keystore::wipe(*token);
    if (!first) return fail("Request failed: " + first.error());
    if (first->status == 401) {
        auto renewed = refresh_session(app, base);
        if (!renewed) {
            expire_session(app);
            return fail(SESSION_EXPIRED);
        }
        auto second = shell::http_exchange::send(bearer_request(method, url, *renewed, body));
        keystore::wipe(*renewed);
        if (!second) return fail("Request failed after token refresh: " + second.error());
        if (!second->success()) {
            expire_session(app);
            return fail(SESSION_EXPIRED);
        }
        return std::move(second->body);
    }
    if (!first->success())
        return fail(fmt::format("Request failed ({}): {}", shell::http_exchange::status_text(first->status), shell::http_exchange::body_text(*first)));
    return std::move(first->body);
}

}  // namespace

// ---- the signed-in user and the session state ----

std::optional<AuthUser> parse_auth_user(const json& value) {
    if (!value.is_object()) return std::nullopt;
    AuthUser user;
    for (auto [name, field] : {std::pair{"id", &user.id}, {"email", &user.email}, {"first_name", &user.first_name},
                               {"last_name", &user.last_name}}) {
        auto text = json_member::text(value, name);
        if (!text) return std::nullopt;
        *field = std::move(*text);
    }
    for (auto [name, field] : {std::pair{"client_id", &user.client_id}, {"client_name", &user.client_name}}) {
        auto it = value.find(name);
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    return user;
}

ordered_json to_json(const AuthUser& user) {
    auto optional_text = [](const std::optional<std::string>& text) { return text ? ordered_json(*text) : ordered_json(nullptr); };
    ordered_json out = ordered_json::object();
    out["id"] = user.id;
    out["email"] = user.email;
    out["first_name"] = user.first_name;
    out["last_name"] = user.last_name;
    out["client_id"] = optional_text(user.client_id);
    out["client_name"] = optional_text(user.client_name);
    return out;
}

ordered_json to_json(const AuthState& state) {
    ordered_json out = ordered_json::object();
    out["authenticated"] = state.authenticated;
    out["user"] = state.user ? to_json(*state.user) : ordered_json(nullptr);
    out["base_url"] = state.base_url;
    return out;
}

std::optional<json> auth_user_value(shell::App& app) {
    auto store = app.stores().open(settings::SETTINGS_FILE);
    if (!store) return std::nullopt;
    return (*store)->get("auth_user");
}

AuthState read_auth_user(shell::App& app) {
    AuthState state;
    state.base_url = api_base_url(app);
    const bool has_token = keystore::get_secret(ACCESS_TOKEN).has_value();
    if (auto stored = auth_user_value(app)) state.user = parse_auth_user(*stored);
    state.authenticated = has_token && state.user.has_value();
    return state;
}

// ---- addresses ----

std::string api_base_url(shell::App& app) { return security_settings::platform_base_url(app); }

std::string request_url(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    return fmt::format("{}/{}", base, path);
}

std::optional<std::string> path_segment(std::string_view value) {
    if (value.find_first_not_of('.') == std::string_view::npos) return std::nullopt;
    return url::percent_encode(value);
}

std::string query_value(std::string_view value) { return url::percent_encode(value); }

// ---- authenticated requests ----

Result<json> api_get(shell::App& app, std::string_view path) { return parse_reply(TRY(authenticated_request(app, "GET", path, std::nullopt))); }

Result<std::string> api_get_text(shell::App& app, std::string_view path) {
    std::string body = TRY(authenticated_request(app, "GET", path, std::nullopt));
    TRY_VOID(parse_reply(body));
    return body;
}

Result<json> api_post(shell::App& app, std::string_view path, const json& body) {
    return parse_reply(TRY(authenticated_request(app, "POST", path, body)));
}

// ---- token refresh ----

RefreshStateLock lock_refresh_state() {
    static Locked<TokenRefreshState> state;
    return state.lock();
}

std::chrono::seconds backoff_after(std::uint32_t failures) {
    const std::uint32_t steps = std::clamp<std::uint32_t>(failures, 1, 5) - 1;
    return std::chrono::seconds(30) * (1u << steps);
}

RefreshResult<RefreshedTokens> refresh_access_token(std::string_view base, std::string_view refresh_token) {
    auto state = lock_refresh_state();
    const auto now = rt::clock().steady_now();
    if (state->last_refresh && now - state->last_refresh->first < REFRESH_REUSE_WINDOW)
        return RefreshedTokens{state->last_refresh->second, std::nullopt};
    if (state->backoff_until && *state->backoff_until > now) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*state->backoff_until - now).count();
        return std::unexpected(RefreshFailure{
            state->last_failure,
            fmt::format("Token refresh backing off after {} failures — next attempt in {}s", state->consecutive_failures, left)});
    }

    if (!security_settings::is_safe_platform_address(base))
        return std::unexpected(RefreshFailure{RefreshFailureKind::Unreachable,
                                              fmt::format(fmt::runtime(security_settings::PLATFORM_ADDRESS_REFUSED),
                                                          security_settings::endpoint_display(base))});
    auto request = post_request(base, REFRESH_PATH, json{{"refresh", refresh_token}});
    request.headers.emplace_back(CLIENT_TYPE_HEADER, CLIENT_TYPE);
    request.time_limit = REFRESH_TIME_LIMIT;
    auto reply = shell::http_exchange::send(request);
    keystore::wipe(*request.json_body);

    auto outcome = [&]() -> RefreshResult<RefreshedTokens> {
        using enum RefreshFailureKind;
        if (!reply) return std::unexpected(RefreshFailure{Unreachable, "Token refresh request failed: " + reply.error()});
        if (!reply->success())
            return std::unexpected(RefreshFailure{
                refuses_token(reply->status) ? Refused : Unreachable,
                fmt::format("Token refresh failed ({}): {}", shell::http_exchange::status_text(reply->status), shell::http_exchange::body_text(*reply))});
        auto parsed = parse_json(reply->body);
        if (!parsed) return std::unexpected(RefreshFailure{Unreachable, "Failed to parse refresh response: " + json_error(reply->body)});
        auto access = json_member::text(*parsed, "access");
        if (!access) return std::unexpected(RefreshFailure{Unreachable, REFRESH_MISSING_ACCESS});
        return RefreshedTokens{std::move(*access), json_member::text(*parsed, "refresh")};
    }();
    if (reply) keystore::wipe(reply->body);

    const auto finished = rt::clock().steady_now();
    if (!outcome) {
        state->consecutive_failures += 1;
        state->backoff_until = finished + backoff_after(state->consecutive_failures);
        state->last_failure = outcome.error().kind;
        return outcome;
    }
    state->consecutive_failures = 0;
    state->backoff_until.reset();
    state->last_refresh = std::pair{finished, outcome->access};
    return outcome;
}

RefreshResult<std::string> refresh_session(shell::App& app, std::string_view base) {
    auto refresh = keystore::get_secret(REFRESH_TOKEN);
    if (!refresh) return std::unexpected(RefreshFailure{RefreshFailureKind::Refused, SESSION_EXPIRED});
    auto tokens = refresh_access_token(base, *refresh);
    keystore::wipe(*refresh);
    if (!tokens) {
        log::warn(LOG, "[auth] Token refresh failed: {}", tokens.error().message);
        return std::unexpected(RefreshFailure{tokens.error().kind, SESSION_EXPIRED});
    }
    if (auto saved = keystore::save_session_tokens(tokens->access, tokens->refresh); !saved)
        return std::unexpected(RefreshFailure{RefreshFailureKind::NotSaved, saved.error()});
    settings::request_publication(app);
    return std::move(tokens->access);
}

}  // namespace qir::auth
