// Requests to the platform as the signed-in user: the platform tools' request with its one
// refresh after a 401, and the refresh the worker and the publisher run on their own.
#include "account/auth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"
#include "work/job_workspace.hpp"
#include "work/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qir::jobs {
namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::jobs";
constexpr unsigned DEAD_SESSION_FAILURES = 2;  // more than this many in a row end the session

std::optional<std::string> non_empty(std::optional<std::string> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The vault's entry when it holds a token, else the settings copy: an entry present but
// empty counts as none, like an absent one.
std::optional<std::string> stored_token(shell::App& app, const std::string& vault_name, const std::string& setting) {
    if (auto kept = non_empty(keystore::get_secret(vault_name))) return kept;
    return non_empty(store_string(app, setting));
}

std::optional<std::string> refresh_token(shell::App& app) { return stored_token(app, auth::REFRESH_TOKEN, "auth_refresh_token"); }

std::string without_trailing_slashes(std::string text) {
    while (text.ends_with('/')) text.pop_back();
    return text;
}

// The text cut after `max` characters (code points), marked as cut.
std::string cut_body(std::string body) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) continue;
        if (chars++ == PLATFORM_BODY_MAX) {
            body.resize(i);
            return body + "…[truncated]";
        }
    }
    return body;
}

cloud_llm::ToolRun platform_tool(shell::App& app, const nlohmann::json& args, std::string method) {
    auto text = [&](const char* key) { return json_member::text(args, key); };
    std::optional<nlohmann::json> body;
    if (auto given = args.find("body"); given != args.end() && !given->is_null()) body = *given;
    auto reply = platform_api_request(app, std::move(method), text("path").value_or(""), text("query"), body);
    if (!reply) return cloud_llm::tool_failed(reply.error());
    return cloud_llm::tool_done(std::move(*reply));
}

cloud_llm::ToolRun torvan_read(shell::App& app, const nlohmann::json& args, const std::string&) { return platform_tool(app, args, "GET"); }

cloud_llm::ToolRun torvan_write(shell::App& app, const nlohmann::json& args, const std::string&) {
    return platform_tool(app, args, json_member::text(args, "method").value_or(""));
}

}  // namespace

std::optional<std::string> store_string(shell::App& app, const std::string& key) { return job_workspace::store_string(app, key); }

std::optional<std::string> access_token(shell::App& app) { return stored_token(app, auth::ACCESS_TOKEN, "auth_access_token"); }

Result<std::string> api_base_url(shell::App& app) { return security_settings::safe_platform_base_url(app); }

Result<PlatformAnswer> send_platform_request(const std::string& method, const std::string& url, const std::string& token,
                                             const std::string& device_id, const std::optional<nlohmann::json>& body) {
    constexpr std::array<std::string_view, 5> METHODS = {"GET", "PUT", "POST", "PATCH", "DELETE"};
    if (std::ranges::find(METHODS, method) == METHODS.end()) return fail(fmt::format("Unsupported HTTP method: {}", method));
    shell::http_exchange::Request request;
    request.method = method;
    request.url = url;
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"X-QIR-Device", device_id}, {"Content-Type", "application/json"}};
    if (body) request.json_body = body->dump();
    request.time_limit = PLATFORM_REQUEST_LIMIT;
    // The bearer token must not follow a redirect to another host.
    request.follow_redirects = false;
    request.body_limit = PLATFORM_REPLY_MAX_BYTES;
    auto reply = shell::http_exchange::send(request);
    if (reply && reply->cut) reply = fail(std::string(PLATFORM_REPLY_TOO_LARGE));
    if (!reply) return fail(fmt::format("Torvan API request failed: {}", reply.error()));
    return PlatformAnswer{reply->status, shell::http_exchange::body_text(*reply)};
}

Result<std::string> platform_api_request(shell::App& app, std::string method, std::string path,
                                         const std::optional<std::string>& query, const std::optional<nlohmann::json>& body) {
    const std::string base = TRY(api_base_url(app));
    auto token = access_token(app);
    if (!token) return fail(NOT_SIGNED_IN);
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    std::string url = without_trailing_slashes(base) + path;
    if (query && !query->empty()) {
        std::string_view rest = *query;
        while (rest.starts_with('?')) rest.remove_prefix(1);
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += rest;
    }
    std::ranges::transform(method, method.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string device = device_id(app);

    auto answer = TRY(send_platform_request(method, url, *token, device, body));
    if (answer.status == 401) {
        if (auto refresh = refresh_token(app)) {
            if (auto renewed = auth::refresh_access_token(base, *refresh)) {
                if (!keystore::save_session_tokens(renewed->access, renewed->refresh))
                    log::warn(TARGET, "[jobs] using the refreshed token for this request only (it could not be saved)");
                settings::request_publication(app);
                answer = TRY(send_platform_request(method, url, renewed->access, device, body));
            }
        }
    }
    std::string text = cut_body(std::move(answer.body));
    if (answer.status >= 200 && answer.status <= 299) return fmt::format("HTTP {} {} {}\n{}", answer.status, method, path, text);
    return fail(fmt::format("Torvan API {} {} → HTTP {}: {}", method, path, answer.status, text));
}

void refresh_after_unauthorized(shell::App& app, const std::string& base) {
    auto refresh = refresh_token(app);
    if (!refresh) {
        log::warn(TARGET, "[jobs] No refresh token available — user must sign in again");
        return;
    }
    auto renewed = auth::refresh_access_token(base, *refresh);
    if (!renewed) {
        log::warn(TARGET, "[jobs] Token refresh failed: {}", renewed.error().message);
        const std::uint32_t failures = auth::lock_refresh_state()->consecutive_failures;
        if (failures > DEAD_SESSION_FAILURES) {
            log::warn(TARGET, "[jobs] {} consecutive refresh failures — session is dead", failures);
            app.emit(auth::SESSION_EXPIRED_EVENT, nlohmann::json{{"reason", "refresh-failed"}, {"failures", failures}});
        }
        return;
    }
    if (!keystore::save_session_tokens(renewed->access, renewed->refresh))
        log::warn(TARGET, "[jobs] the refreshed token works for this session only (it could not be saved)");
    // The vault holds the session now; the settings copies would outlive a sign-out.
    if (auto store = app.stores().open(settings::SETTINGS_FILE)) {
        bool removed = (*store)->remove("auth_access_token");
        removed = (*store)->remove("auth_refresh_token") || removed;
        if (removed) (void)(*store)->save();  // the store saves the change again on its own
    }
    log::info(TARGET, "[jobs] Access token refreshed");
    settings::request_publication(app);
}

void install_platform_tools() {
    cloud_llm::set_builtin_handler("torvan_read", torvan_read);
    cloud_llm::set_builtin_handler("torvan_write", torvan_write);
}

}  // namespace qir::jobs
