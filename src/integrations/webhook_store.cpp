#include "integrations/webhooks.hpp"

#include "core/util.hpp"
#include "phone/relay.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace qir::webhooks {
namespace {

using nlohmann::json;

constexpr const char* WEBHOOK_COLUMNS = "id, name, direction, url, secret, events, headers, enabled, created_at, updated_at";
constexpr const char* DELIVERY_COLUMNS =
    "id, webhook_id, event, direction, payload, status, status_code, response_body, attempts, created_at, completed_at";

Result<std::string> ws_text(const db::Statement& row, int index) {
    auto text = row.column_text(index);
    if (!text) return fail(fmt::format("Invalid column type at index {}", index));
    return *text;
}

Result<std::optional<std::string>> ws_opt_text(const db::Statement& row, int index) {
    if (row.column_is_null(index)) return std::optional<std::string>{};
    return TRY(ws_text(row, index));
}

Result<std::shared_ptr<db::DbState>> ws_db(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return fail("Database not initialized");
    return state;
}

std::string ws_events_json(const std::vector<std::string>& events) { return json(events).dump(); }
std::string ws_headers_json(const std::map<std::string, std::string>& headers) { return json(headers).dump(); }

Result<void> ws_run(shell::App& app, const char* sql, std::initializer_list<std::string_view> params) {
    auto state = TRY(ws_db(app));
    auto conn = state->lock();
    auto stmt = TRY(db::Statement::prepare(conn, sql));
    int index = 1;
    for (auto p : params) TRY_VOID(stmt.bind_text(index++, p));
    TRY(stmt.step());
    return {};
}

}  // namespace

const CatalogEvent EVENT_CATALOG[8] = {
    {"sync.completed", "Background data sync completed"},
    {"lead.created", "New lead detected"},
    {"lead.status_changed", "Lead status was updated"},
    {"alert.created", "New alert or warning detected"},
    {"automation.completed", "Automation finished running"},
    {"tool.executed", "MCP tool was called"},
    {"approval.completed", "Approval queue action processed"},
    {"chat.message", "New chat message sent"},
};

nlohmann::ordered_json to_json(const Webhook& h) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : h.headers) headers[name] = value;
    return {{"id", h.id},         {"name", h.name},       {"direction", h.direction},   {"url", h.url},
            {"secret", h.secret}, {"events", h.events},   {"headers", headers},         {"enabled", h.enabled},
            {"created_at", h.created_at}, {"updated_at", h.updated_at}};
}

nlohmann::ordered_json to_json(const WebhookDelivery& d) {
    auto opt = [](const auto& value) -> nlohmann::ordered_json { return value ? nlohmann::ordered_json(*value) : nullptr; };
    return {{"id", d.id},
            {"webhook_id", d.webhook_id},
            {"event", d.event},
            {"direction", d.direction},
            {"payload", d.payload},
            {"status", d.status},
            {"status_code", opt(d.status_code)},
            {"response_body", opt(d.response_body)},
            {"attempts", d.attempts},
            {"created_at", d.created_at},
            {"completed_at", opt(d.completed_at)}};
}

Result<Webhook> webhook_from_row(const db::Statement& row) {
    Webhook h;
    h.id = TRY(ws_text(row, 0));
    h.name = TRY(ws_text(row, 1));
    h.direction = TRY(ws_text(row, 2));
    h.url = TRY(ws_text(row, 3));
    h.secret = TRY(ws_text(row, 4));
    json events = json::parse(TRY(ws_text(row, 5)), nullptr, false);
    if (events.is_array() && std::all_of(events.begin(), events.end(), [](const json& e) { return e.is_string(); }))
        h.events = events.get<std::vector<std::string>>();
    json headers = json::parse(TRY(ws_text(row, 6)), nullptr, false);
    if (headers.is_object() && std::all_of(headers.begin(), headers.end(), [](const json& e) { return e.is_string(); }))
        h.headers = headers.get<std::map<std::string, std::string>>();
    if (!row.column_is_integer(7)) return fail("Invalid column type at index 7");
    h.enabled = row.column_int64(7) != 0;
    h.created_at = TRY(ws_text(row, 8));
    h.updated_at = TRY(ws_text(row, 9));
    return h;
}

Result<WebhookDelivery> delivery_from_row(const db::Statement& row) {
    WebhookDelivery d;
    d.id = TRY(ws_text(row, 0));
    d.webhook_id = TRY(ws_text(row, 1));
    d.event = TRY(ws_text(row, 2));
    d.direction = TRY(ws_text(row, 3));
    d.payload = TRY(ws_text(row, 4));
    d.status = TRY(ws_text(row, 5));
    if (!row.column_is_null(6)) {
        if (!row.column_is_integer(6)) return fail("Invalid column type at index 6");
        const auto code = row.column_int64(6);
        if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
            return fail("Integer overflow at index 6");
        d.status_code = static_cast<std::int32_t>(code);
    }
    d.response_body = TRY(ws_opt_text(row, 7));
    if (!row.column_is_integer(8)) return fail("Invalid column type at index 8");
    d.attempts = static_cast<std::int32_t>(row.column_int64(8));
    d.created_at = TRY(ws_text(row, 9));
    d.completed_at = TRY(ws_opt_text(row, 10));
    return d;
}

Result<Webhook> get_webhook(sqlite3* conn, const std::string& id) {
    auto stmt = TRY(db::Statement::prepare(conn, fmt::format("SELECT {} FROM webhooks WHERE id = ?1", WEBHOOK_COLUMNS)));
    TRY_VOID(stmt.bind_text(1, id));
    if (!TRY(stmt.step())) return fail("Query returned no rows");
    return webhook_from_row(stmt);
}

Result<std::vector<Webhook>> webhook_list(shell::App& app) {
    auto state = TRY(ws_db(app));
    auto conn = state->lock();
    return webhook_list_in(conn);
}

Result<std::vector<Webhook>> webhook_list_in(sqlite3* conn) {
    auto stmt = TRY(db::Statement::prepare(conn, fmt::format("SELECT {} FROM webhooks ORDER BY created_at DESC", WEBHOOK_COLUMNS)));
    std::vector<Webhook> hooks;
    while (TRY(stmt.step()))
        if (auto hook = webhook_from_row(stmt)) hooks.push_back(std::move(*hook));
    return hooks;
}

Result<Webhook> webhook_create(shell::App& app, const NewWebhook& fresh) {
    Webhook hook;
    hook.id = util::uuid_v4();
    hook.name = fresh.name;
    hook.direction = fresh.direction;
    hook.url = fresh.url;
    hook.secret = util::uuid_v4();
    std::erase(hook.secret, '-');
    hook.events = fresh.events;
    hook.headers = fresh.headers;
    hook.created_at = hook.updated_at = rt::now_text();
    {
        auto state = TRY(ws_db(app));
        auto conn = state->lock();
        auto stmt = TRY(db::Statement::prepare(conn,
                                               "INSERT INTO webhooks (id, name, direction, url, secret, events, headers, enabled, created_at, "
                                               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?8)"));
        int index = 1;
        for (std::string_view p : {std::string_view(hook.id), std::string_view(hook.name), std::string_view(hook.direction),
                                   std::string_view(hook.url), std::string_view(hook.secret)})
            TRY_VOID(stmt.bind_text(index++, p));
        TRY_VOID(stmt.bind_text(6, ws_events_json(hook.events)));
        TRY_VOID(stmt.bind_text(7, ws_headers_json(hook.headers)));
        TRY_VOID(stmt.bind_text(8, hook.created_at));
        TRY(stmt.step());
    }
    if (hook.direction == "incoming") {
        // Incoming calls also arrive over the relay, which must then be up.
        if (auto relay_state = relay::relay_state(app)) {
            if (!relay::is_connected(*relay_state)) relay::start_relay(app);
        }
    }
    return hook;
}

Result<void> webhook_update(shell::App& app, const std::string& id, const NewWebhook& hook) {
    return ws_run(app, "UPDATE webhooks SET name = ?1, url = ?2, events = ?3, headers = ?4, updated_at = datetime('now') WHERE id = ?5",
                  {hook.name, hook.url, ws_events_json(hook.events), ws_headers_json(hook.headers), id});
}

Result<void> webhook_delete(shell::App& app, const std::string& id) {
    TRY_VOID(ws_run(app, "DELETE FROM webhook_deliveries WHERE webhook_id = ?1", {id}));
    return ws_run(app, "DELETE FROM webhooks WHERE id = ?1", {id});
}

Result<void> webhook_toggle(shell::App& app, const std::string& id) {
    return ws_run(app, "UPDATE webhooks SET enabled = CASE WHEN enabled = 1 THEN 0 ELSE 1 END, updated_at = datetime('now') WHERE id = ?1",
                  {id});
}

void trim_deliveries(sqlite3* conn, const std::string& webhook_id) {
    auto stmt = db::Statement::prepare(conn,
                                       "DELETE FROM webhook_deliveries WHERE webhook_id = ?1 AND rowid NOT IN (SELECT rowid FROM "
                                       "webhook_deliveries WHERE webhook_id = ?1 ORDER BY rowid DESC LIMIT ?2)");
    if (!stmt || !stmt->bind_text(1, webhook_id) || !stmt->bind_int64(2, static_cast<std::int64_t>(DELIVERIES_KEPT))) return;
    (void)stmt->step();  // a log that could not be trimmed now is trimmed with the next delivery
}

Result<std::vector<WebhookDelivery>> webhook_deliveries(shell::App& app, const std::string& webhook_id, std::int32_t limit) {
    if (limit < 0 || static_cast<std::size_t>(limit) > DELIVERIES_KEPT) limit = DELIVERIES_DEFAULT_LIMIT;
    auto state = TRY(ws_db(app));
    auto conn = state->lock();
    auto stmt = TRY(db::Statement::prepare(
        conn, fmt::format("SELECT {} FROM webhook_deliveries WHERE webhook_id = ?1 ORDER BY created_at DESC LIMIT ?2", DELIVERY_COLUMNS)));
    TRY_VOID(stmt.bind_text(1, webhook_id));
    TRY_VOID(stmt.bind_int64(2, limit));
    std::vector<WebhookDelivery> rows;
    while (TRY(stmt.step()))
        if (auto row = delivery_from_row(stmt)) rows.push_back(std::move(*row));
    return rows;
}

std::shared_ptr<WebhookState> webhook_state(shell::App& app) { return app.state().try_get<WebhookState>(); }

}  // namespace qir::webhooks
