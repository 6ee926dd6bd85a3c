#pragma once
// The account service client: its base address, the authenticated requests that every
// subsystem makes through it, the token refresh (one request at a time process-wide, with a
// back-off), the signed-in user, sign-in with an optional one-time code, the session state,
// the keep-alive and sign-out.
//
// The two session tokens live only in the vault ("auth.access_token", "auth.refresh_token");
// the user lives in the settings store as the JSON object "auth_user".
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"
#include "shell/http_exchange.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qir::auth {

inline constexpr const char* SESSION_EXPIRED_EVENT = "session-expired";
inline constexpr const char* ACCESS_TOKEN = "auth.access_token";
inline constexpr const char* REFRESH_TOKEN = "auth.refresh_token";

inline constexpr std::chrono::seconds REFRESH_REUSE_WINDOW{10};
inline constexpr std::chrono::seconds REFRESH_TIME_LIMIT{15};
inline constexpr std::chrono::seconds REGISTER_TIME_LIMIT{10};
inline constexpr std::chrono::seconds DEACTIVATE_TIME_LIMIT{5};
inline constexpr std::chrono::seconds KEEPALIVE_FIRST_DELAY{60};
inline constexpr std::chrono::seconds KEEPALIVE_PERIOD{2700};
inline constexpr unsigned KEEPALIVE_FAILURES_TO_EXPIRE = 3;

// ---- the signed-in user and the session state ----

struct AuthUser {
    std::string id;
    std::string email;
    std::string first_name;
    std::string last_name;
    std::optional<std::string> client_id;
    std::optional<std::string> client_name;
    bool operator==(const AuthUser&) const = default;
};
// A stored user; unknown members are ignored, a missing client_id or client_name reads as
// null, and a missing or non-text id, email, first_name or last_name makes it unreadable.
std::optional<AuthUser> parse_auth_user(const nlohmann::json& value);
// Members in field order.
nlohmann::ordered_json to_json(const AuthUser& user);

struct AuthState {
    bool authenticated = false;
    std::optional<AuthUser> user;
    std::string base_url;
};
// {authenticated, user, base_url} in this order.
nlohmann::ordered_json to_json(const AuthState& state);

// The raw value of the setting "auth_user"; nothing when absent or the store cannot be opened.
std::optional<nlohmann::json> auth_user_value(shell::App& app);
// Authenticated exactly when a readable user is stored and the vault holds an access token.
// Asks nothing of the service.
AuthState read_auth_user(shell::App& app);

// ---- addresses ----

// The setting "api_base_url" when it is text (an empty one included), else the built-in address.
std::string api_base_url(shell::App& app);
// The base without its trailing "/", one "/", then the path without its leading "/".
std::string request_url(std::string_view base, std::string_view path);
// A value placed into one segment of a platform path, percent-encoded (everything but ASCII
// letters, digits, "-", ".", "_" and "~"), so that "/", "?", "#" or "%" inside an id cannot
// reach another endpoint. Nothing for an empty value or one of only dots, which would name
// another path however they were written.
std::optional<std::string> path_segment(std::string_view value);
// A value placed into a query parameter, percent-encoded the same way.
std::string query_value(std::string_view value);

// ---- authenticated requests ----

// GET or POST with the vault's access token. A 401 renews the session once and repeats the
// request; when that fails, "session-expired" is announced.
Result<nlohmann::json> api_get(shell::App& app, std::string_view path);
// The same GET, failing as it fails; the answer's text as it came, for a reader that must see
// every member it lists (the parsed value keeps one of two that share a name).
Result<std::string> api_get_text(shell::App& app, std::string_view path);
Result<nlohmann::json> api_post(shell::App& app, std::string_view path, const nlohmann::json& body);

// ---- token refresh ----

// Why a refresh failed. Callers decide on the kind: a service that cannot be reached says
// nothing about the session, while a refused token means the session is over.
enum class RefreshFailureKind {
    Unreachable,  // no reply, a time-out, a server error or a reply that is not the service's answer
    Refused,      // the service refused the refresh token, or none is stored
    NotSaved,     // renewed, but the vault could not store the new tokens
};
struct RefreshFailure {
    RefreshFailureKind kind = RefreshFailureKind::Unreachable;
    std::string message;
};
template <class T>
using RefreshResult = std::expected<T, RefreshFailure>;

struct RefreshedTokens {
    std::string access;
    std::optional<std::string> refresh;  // only when the service sent a new one
};

// The process-wide refresh record. A refresh holds its lock from its first check to its last
// update, the network exchange included: that is what keeps concurrent callers to one refresh
// request, the later ones being answered from `last_refresh`.
struct TokenRefreshState {
    std::optional<std::pair<rt::SteadyTime, std::string>> last_refresh;  // when, and the access token it gave
    std::optional<rt::SteadyTime> backoff_until;
    std::uint32_t consecutive_failures = 0;
    // The kind of the failure that started the back-off, which a refusal inside it reports.
    RefreshFailureKind last_failure = RefreshFailureKind::Unreachable;
};
using RefreshStateLock = Locked<TokenRefreshState>::Guard;
// The record under its lock (the remote-job worker reads consecutive_failures this way).
RefreshStateLock lock_refresh_state();

// The wait after the n-th failure in a row: 30 × 2^(min(n, 5) − 1) seconds.
std::chrono::seconds backoff_after(std::uint32_t failures);

// Trades the refresh token for a new access token: answered from the last refresh when it
// finished less than 10 s ago, refused inside the back-off window, else one request.
RefreshResult<RefreshedTokens> refresh_access_token(std::string_view base, std::string_view refresh_token);
// The vault's refresh token traded and the result stored; then a workspace publication is
// asked for. Every failure reads "Session expired. Please log in again." except a failed vault
// write, which gives the vault's text.
RefreshResult<std::string> refresh_session(shell::App& app, std::string_view base);

// ---- session ----

// The tables sign-out empties, in order.
inline constexpr const char* SIGN_OUT_TABLES[] = {
    "clients",         "metrics", "alerts",          "activity_feed",      "insights", "product_reports", "leads",
    "automation_runs", "webhook_deliveries", "webhooks", "admin_cache", "background_tasks", "sync_meta",
};

// ---- shared by the auth sources ----

// Names the desktop application to the account service.
inline constexpr const char* CLIENT_TYPE_HEADER = "X-Client-Type";
inline constexpr const char* CLIENT_TYPE = "qir-desktop";

// The JSON reader's description of why `text` is not JSON.
std::string json_error(std::string_view text);
std::optional<nlohmann::json> parse_json(std::string_view text);
// Compact JSON; text that is not UTF-8 is replaced rather than refused.
std::string body_json(const nlohmann::json& body);
// POST of a JSON body to the base address joined with the path.
shell::http_exchange::Request post_request(std::string_view base, std::string_view path, const nlohmann::json& body);
// Announces "session-expired" with a null payload.
void expire_session(shell::App& app);

}  // namespace qir::auth
