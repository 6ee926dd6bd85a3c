#include "account/admin.hpp"

#include "account/auth.hpp"
#include "admin_build.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/db.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"
#include "storage/sync_meta.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::admin {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::admin";

using nlohmann::json;
namespace http = shell::http_exchange;

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

Result<json> parse_body(const std::string& body) {
    auto value = json_depth::parse_checked(body);
    if (!value) return fail(fmt::format("Parse error: {}", value.error()));
    return value;
}

// One request to either service; `label` names it in the failure texts ("Admin API", "FastAPI").
Result<http::Response> exchange(std::string_view label, Service service, std::string method, std::string url,
                                std::optional<std::string> body, std::chrono::seconds limit) {
    // The admin service is the account service's: the sign-in token goes nowhere else than it may.
    if (service == Service::Admin && !security_settings::is_safe_platform_address(url))
        return fail(fmt::format("{} unreachable: {}", label,
                                fmt::format(fmt::runtime(security_settings::PLATFORM_ADDRESS_REFUSED), security_settings::endpoint_display(url))));
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = auth_headers(service);
    request.json_body = std::move(body);
    request.time_limit = limit;
    // The key travels in a header of its own, which a redirect to another host would carry along.
    request.follow_redirects = false;
    auto answer = http::send(request);
    if (!answer) return fail(fmt::format("{} unreachable: {}", label, answer.error()));
    return answer;
}

Result<json> json_answer(std::string_view label, const http::Response& answer) {
    if (!answer.success()) return fail(fmt::format("{} error: {}", label, http::status_text(answer.status)));
    return parse_body(answer.body);
}

Result<std::shared_ptr<db::DbState>> admin_db(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return fail("Database not initialized");
    return state;
}

Result<void> cache_value(shell::App& app, const std::string& key, const json& value) {
    auto state = TRY(admin_db(app));
    auto conn = state->lock();
    return cache_put(conn, key, value.dump());
}

// Logs a failed step of the sync and goes on; a failed cache write ends the sync.
template <class Fetch>
Result<bool> sync_step(shell::App& app, Fetch fetch, const std::string& key, std::string_view done_line, std::string_view failed_line) {
    auto value = fetch();
    if (!value) {
        log::warn(LOG, fmt::runtime(failed_line), value.error());
        return false;
    }
    TRY_VOID(cache_value(app, key, *value));
    if (!done_line.empty()) log::info(LOG, "{}", done_line);
    return true;
}

// The conversation list of an answer: the answer itself when it is a list, else its
// "conversations" member when that is a list, else empty.
json conversation_list(const json& answer) {
    if (answer.is_array()) return answer;
    if (answer.is_object()) {
        auto found = answer.find("conversations");
        if (found != answer.end() && found->is_array()) return *found;
    }
    return json::array();
}

}  // namespace

bool is_admin_build() { return build_settings::ADMIN_BUILD; }

// ---- the two services ----

std::string api_url(shell::App& app) {
    if (auto stored = settings::get_string(app, "admin_api_url")) return *stored;
    return without_trailing_slashes(auth::api_base_url(app)) + "/api/qir/admin";
}

std::string local_tool_url(shell::App& app) {
    if (auto stored = settings::get_string(app, "fastapi_url")) return *stored;
    return std::string(security_settings::DEFAULT_FASTAPI_URL);
}

std::vector<std::pair<std::string, std::string>> auth_headers(Service service) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (service == Service::Admin)
        if (auto token = keystore::get_secret(auth::ACCESS_TOKEN)) headers.emplace_back("Authorization", "Bearer " + *token);
    if (auto key = keystore::get_secret(API_KEY_ENTRY); key && !key->empty()) {
        headers.emplace_back("X-API-Key", *key);
    } else if (const char* env = std::getenv("FASTAPI_API_KEY"); env != nullptr && *env != '\0') {
        headers.emplace_back("X-API-Key", env);
    }
    return headers;
}

Result<json> admin_get(shell::App& app, std::string_view path) {
    auto answer = TRY(exchange("Admin API", Service::Admin, "GET", without_trailing_slashes(api_url(app)) + std::string(path), std::nullopt,
                               GET_TIME_LIMIT));
    return json_answer("Admin API", answer);
}

Result<json> admin_post(shell::App& app, std::string_view path, const json& body) {
    auto answer = TRY(exchange("Admin API", Service::Admin, "POST", without_trailing_slashes(api_url(app)) + std::string(path), body.dump(),
                               POST_TIME_LIMIT));
    return json_answer("Admin API", answer);
}

Result<void> admin_delete(shell::App& app, std::string_view path) {
    auto answer = TRY(exchange("Admin API", Service::Admin, "DELETE", without_trailing_slashes(api_url(app)) + std::string(path),
                               std::nullopt, DELETE_TIME_LIMIT));
    // A 404 means the item is already gone; any other failure leaves it on the service.
    if (!answer.success() && answer.status != 404) return fail(fmt::format("Admin API error: {}", http::status_text(answer.status)));
    return {};
}

Result<json> run_local_tool(shell::App& app, std::string_view tool_key, const json& body) {
    auto url = TRY(segment_path(without_trailing_slashes(local_tool_url(app)) + "/qir/tools/", tool_key, "/execute"));
    auto answer = TRY(exchange("FastAPI", Service::LocalTool, "POST", std::move(url), body.dump(), LOCAL_TOOL_TIME_LIMIT));
    return json_answer("FastAPI", answer);
}

Result<std::string> segment_path(std::string_view before, std::string_view value, std::string_view after) {
    auto segment = auth::path_segment(value);
    if (!segment) return fail(fmt::format("Invalid id for an admin path: '{}'", value));
    return fmt::format("{}{}{}", before, *segment, after);
}

json report_payload(const json& answer) {
    if (!answer.is_object()) return answer;
    if (auto data = answer.find("data"); data != answer.end()) return *data;
    if (auto output = answer.find("output"); output != answer.end()) {
        if (output->is_string()) {
            json parsed = json_depth::parse(output->get<std::string>());
            if (!parsed.is_discarded()) return parsed;
        }
        return *output;
    }
    return answer;
}

// ---- the cache ----

Result<void> cache_put(sqlite3* conn, const std::string& key, const std::string& json_text) {
    auto stmt = TRY(db::Statement::prepare(
        conn, "INSERT OR REPLACE INTO admin_cache (cache_key, data_json, updated_at) VALUES (?1, ?2, datetime('now'))"));
    TRY_VOID(stmt.bind_text(1, key));
    TRY_VOID(stmt.bind_text(2, json_text));
    TRY(stmt.step());
    return {};
}

std::optional<std::string> cache_get(sqlite3* conn, const std::string& key) {
    auto stmt = db::Statement::prepare(conn, "SELECT data_json FROM admin_cache WHERE cache_key = ?1");
    if (!stmt || !stmt->bind_text(1, key)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_text(0);
}

void remove_entries_with_id(json& list, std::string_view id) {
    if (!list.is_array()) return;
    json kept = json::array();
    for (auto& entry : list) {
        const bool match = entry.is_object() && entry.contains("id") && entry["id"].is_string() && entry["id"].get<std::string>() == id;
        if (!match) kept.push_back(std::move(entry));
    }
    list = std::move(kept);
}

// ---- the admin sync ----

Result<void> admin_sync(shell::App& app) {
    log::info(LOG, "Starting admin sync...");
    TRY(sync_step(app, [&] { return admin_get(app, "/tools/"); }, "tools:registry", "Admin synced tool registry", "Admin tools sync failed: {}"));
    TRY(sync_step(app, [&] { return admin_get(app, "/memory/"); }, "memory:all", "Admin synced memories", "Admin memory sync failed: {}"));

    if (auto answer = admin_get(app, "/conversations/"); !answer) {
        log::warn(LOG, "Admin conversations sync failed: {}", answer.error());
    } else {
        json list = conversation_list(*answer);
        TRY_VOID(cache_value(app, "conversations:list", list));
        for (const auto& entry : list) {
            // Only an entry that names its conversation by a text id has a detail to fetch.
            if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
            const std::string id = entry["id"].get<std::string>();
            auto path = segment_path("/conversations/", id, "/");
            auto detail = path ? admin_get(app, *path) : Result<json>(fail(path.error()));
            if (!detail) {
                log::warn(LOG, "Admin conversation {} sync failed: {}", id, detail.error());
                continue;
            }
            TRY_VOID(cache_value(app, "conversations:detail:" + id, *detail));
        }
        log::info(LOG, "Admin synced {} conversations", list.size());
    }

    for (std::string_view key : REPORT_KEYS) {
        auto answer = run_local_tool(app, key, json::object());
        if (!answer) {
            log::warn(LOG, "Admin intelligence {} sync failed: {}", key, answer.error());
            continue;
        }
        TRY_VOID(cache_value(app, "intel:" + std::string(key), report_payload(*answer)));
    }
    log::info(LOG, "Admin synced intelligence reports");

    TRY(sync_step(app, [&] { return admin_get(app, "/system/health/"); }, "system:health", "Admin synced system health",
                  "Admin system health sync failed: {}"));
    {
        auto state = TRY(admin_db(app));
        auto conn = state->lock();
        TRY_VOID(sync_meta::mark_synced(conn, "admin_sync"));
    }
    app.emit(SYNC_COMPLETE_EVENT, json{{"timestamp", rt::now_text()}});
    log::info(LOG, "Admin sync completed");
    return {};
}

Result<std::optional<std::string>> last_admin_sync(shell::App& app) {
    auto state = TRY(admin_db(app));
    auto conn = state->lock();
    return sync_meta::value(conn, "admin_sync");
}

Result<json> cached(shell::App& app, const std::string& key) {
    std::optional<std::string> text;
    {
        auto state = TRY(admin_db(app));
        auto conn = state->lock();
        text = cache_get(conn, key);
    }
    if (!text) return json(nullptr);
    return json_depth::parse_checked(*text);
}

Result<json> cached_batch(shell::App& app, const std::string& prefix) {
    auto state = TRY(admin_db(app));
    auto conn = state->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "SELECT cache_key, data_json, updated_at FROM admin_cache WHERE cache_key LIKE ?1 ORDER BY cache_key"));
    TRY_VOID(stmt.bind_text(1, prefix + "%"));
    json rows = json::array();
    while (TRY(stmt.step())) {
        auto key = stmt.column_text(0);
        auto data = stmt.column_text(1);
        auto updated = stmt.column_text(2);
        if (!key || !data || !updated) continue;
        json value = json_depth::parse(*data);
        if (value.is_discarded()) value = nullptr;
        json row = json::object();
        row["key"] = std::move(*key);
        row["data"] = std::move(value);
        row["updated_at"] = std::move(*updated);
        rows.push_back(std::move(row));
    }
    return rows;
}

// ---- the console ----

Result<void> add_memory(shell::App& app, const std::string& content, const std::string& category) {
    TRY(admin_post(app, "/memory/", json{{"content", content}, {"category", category}}));
    // The cache follows when the list can be read again; otherwise the next sync brings it.
    if (auto list = admin_get(app, "/memory/")) TRY_VOID(cache_value(app, "memory:all", *list));
    return {};
}

Result<void> delete_memory(shell::App& app, const std::string& id) {
    auto path = TRY(segment_path("/memory/", id, "/"));
    TRY_VOID(admin_delete(app, path));
    auto state = TRY(admin_db(app));
    auto conn = state->lock();
    auto text = cache_get(conn, "memory:all");
    if (!text) return {};
    json value = json_depth::parse(*text);
    if (value.is_discarded()) return {};
    if (value.is_array()) {
        remove_entries_with_id(value, id);
    } else if (value.is_object() && value.contains("memories") && value["memories"].is_array()) {
        remove_entries_with_id(value["memories"], id);
    } else {
        return {};
    }
    return cache_put(conn, "memory:all", value.dump());
}

Result<json> search_memories(shell::App& app, const std::string& query) { return admin_post(app, "/memory/search/", json{{"query", query}}); }

Result<void> delete_conversation(shell::App& app, const std::string& id) {
    auto path = TRY(segment_path("/conversations/", id, "/"));
    TRY_VOID(admin_delete(app, path));
    auto state = TRY(admin_db(app));
    auto conn = state->lock();
    if (auto text = cache_get(conn, "conversations:list")) {
        json list = json_depth::parse(*text);
        if (list.is_array()) {
            remove_entries_with_id(list, id);
            TRY_VOID(cache_put(conn, "conversations:list", list.dump()));
        }
    }
    auto stmt = TRY(db::Statement::prepare(conn, "DELETE FROM admin_cache WHERE cache_key = ?1"));
    TRY_VOID(stmt.bind_text(1, "conversations:detail:" + id));
    TRY(stmt.step());
    return {};
}

Result<json> refresh_intelligence(shell::App& app, const std::string& tool_key) {
    json payload = report_payload(TRY(run_local_tool(app, tool_key, json::object())));
    TRY_VOID(cache_value(app, "intel:" + tool_key, payload));
    return payload;
}

Result<json> execute_tool(shell::App& app, const std::string& name, const json& params) {
    auto path = TRY(segment_path("/tools/", name, "/execute/"));
    return admin_post(app, path, params);
}

bool check_service(const std::string& url) {
    http::Request request;
    request.url = url;
    request.time_limit = CHECK_TIME_LIMIT;
    auto answer = http::send(request);
    return answer && answer->status < 500;
}

}  // namespace qir::admin
