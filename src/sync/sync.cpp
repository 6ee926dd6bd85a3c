#include "sync/sync.hpp"

#include "account/auth.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "integrations/webhook_delivery.hpp"
#include "integrations/webhooks.hpp"
#include "intelligence/client_data.hpp"
#include "protection/guarded_settings.hpp"
#include "shell/app.hpp"
#include "storage/clients.hpp"
#include "storage/db.hpp"
#include "storage/keystore.hpp"
#include "storage/settings.hpp"
#include "storage/sync_meta.hpp"
#include "sync/sync_tables.hpp"
#include "workflows/automations.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::sync {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::sync";
// The mode switch reports under the application's own target.
constexpr std::string_view TOP_LOG = "qir_desktop_lib";

using nlohmann::json;

// A step's one transaction: rolled back unless committed.
class SyncTx {
public:
    explicit SyncTx(sqlite3* conn) : m_conn(conn) {}
    Result<void> begin() {
        TRY_VOID(db::exec(m_conn, "BEGIN IMMEDIATE"));
        m_open = true;
        return {};
    }
    Result<void> commit() {
        TRY_VOID(db::exec(m_conn, "COMMIT"));
        m_open = false;
        return {};
    }
    ~SyncTx() {
        if (!m_open) return;
        // A transaction left open would make the next step's BEGIN fail: say why.
        if (auto undone = db::exec(m_conn, "ROLLBACK"); !undone) log::warn(LOG, "A sync step could not roll back: {}", undone.error());
    }

private:
    sqlite3* m_conn;
    bool m_open = false;
};

Result<std::shared_ptr<db::DbState>> sync_db(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return fail("Database not initialized");
    return state;
}

// A path with one id or slug placed as a single segment.
Result<std::string> sync_path(std::string_view before, const std::string& value, std::string_view after) {
    auto segment = auth::path_segment(value);
    if (!segment) return fail(fmt::format("Invalid id for a platform path: '{}'", value));
    return fmt::format("{}{}{}", before, *segment, after);
}

std::string sync_products_json(const std::vector<std::string>& products) { return json(products).dump(); }

// Client rows are upserted, never replaced: a replace would cascade into the client's
// metrics and alerts, and a summary that then failed would leave the client empty.
Result<void> sync_store_client(sqlite3* conn, const clients::ClientRecord& c) {
    auto stmt = TRY(db::Statement::prepare(
        conn,
        "INSERT INTO clients (id, name, domain, plan, products, status, sites_by_product, product_catalog, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now')) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "domain = excluded.domain, plan = excluded.plan, products = excluded.products, status = excluded.status, "
        "sites_by_product = excluded.sites_by_product, product_catalog = excluded.product_catalog, updated_at = excluded.updated_at"));
    TRY_VOID(stmt.bind_text(1, c.id));
    TRY_VOID(stmt.bind_text(2, c.name));
    TRY_VOID(stmt.bind_text(3, c.domain));
    TRY_VOID(stmt.bind_text(4, c.plan));
    TRY_VOID(stmt.bind_text(5, sync_products_json(c.products)));
    TRY_VOID(stmt.bind_text(6, c.status));
    TRY_VOID(stmt.bind_text(7, clients::ser_sites_by_product(c.sites_by_product)));
    TRY_VOID(stmt.bind_text(8, clients::ser_product_catalog(c.product_catalog)));
    TRY(stmt.step());
    return {};
}

Result<std::size_t> sync_store_clients(sqlite3* conn, const std::vector<clients::ClientRecord>& clients) {
    {
        SyncTx tx(conn);
        TRY_VOID(tx.begin());
        for (const auto& c : clients) TRY_VOID(sync_store_client(conn, c));
        TRY_VOID(tx.commit());
    }
    std::vector<std::string> ids;
    for (const auto& c : clients) ids.push_back(c.id);
    auto removed = TRY(prune_client_rows(conn, ids));
    return removed.size();
}

Result<std::vector<clients::ClientRecord>> sync_clients(shell::App& app) {
    auto fetched = auth::api_get(app, "/api/qir/clients/?scope=personal");
    if (!fetched) {
        log::error(LOG, "API call /api/qir/clients/ failed: {}", fetched.error());
        return fail(fetched.error());
    }
    log::info(LOG, "Raw clients response: {}", fetched->dump());
    auto clients = parse_clients_response(*fetched);
    if (!clients) {
        log::error(LOG, "parse_clients_response failed: {}", clients.error());
        return fail(clients.error());
    }
    auto state = TRY(sync_db(app));
    {
        auto conn = state->lock();
        const std::size_t pruned = TRY(sync_store_clients(conn, *clients));
        if (pruned > 0) log::info(LOG, "Pruned {} cached client(s) the server no longer returns", pruned);
    }
    if (auto active = settings::active_client_id(app); active && !clients->empty() &&
        std::none_of(clients->begin(), clients->end(), [&](const auto& c) { return c.id == *active; })) {
        if (auto moved = settings::set_string(app, "active_client_id", clients->front().id); !moved)
            log::warn(LOG, "Could not move active_client_id off a pruned client: {}", moved.error());
    }
    settings::request_publication(app);
    log::info(LOG, "Synced {} clients", clients->size());
    return clients;
}

Result<void> sync_activity_feed(shell::App& app) {
    auto reply = TRY(auth::api_get(app, "/api/qir/sync/"));
    const auto entries = parse_activity_response(reply);
    auto state = TRY(sync_db(app));
    auto conn = state->lock();
    auto stored = clients::list_clients(conn);
    const auto active = clients::active_client(app, stored ? *stored : std::vector<clients::ClientRecord>{});
    const std::string client_id = active ? active->id : "";
    SyncTx tx(conn);
    TRY_VOID(tx.begin());
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "INSERT OR REPLACE INTO activity_feed (id, client_id, product, event_type, summary, occurred_at, "
                                           "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))"));
    for (const auto& e : entries) {
        stmt.reset();
        TRY_VOID(stmt.bind_text(1, e.id));
        TRY_VOID(stmt.bind_text(2, client_id));
        TRY_VOID(stmt.bind_text(3, e.product));
        TRY_VOID(stmt.bind_text(4, e.event_type));
        TRY_VOID(stmt.bind_text(5, e.summary));
        TRY_VOID(stmt.bind_text(6, e.occurred_at));
        TRY(stmt.step());
    }
    return tx.commit();
}

bool sync_has_lead_product(const clients::ClientRecord& c) {
    return std::find(c.products.begin(), c.products.end(), LEAD_PRODUCT_SLUG) != c.products.end();
}

Result<std::size_t> sync_store_leads(sqlite3* conn, const std::string& client_id, const std::vector<Lead>& leads) {
    SyncTx tx(conn);
    TRY_VOID(tx.begin());
    {
        auto del = TRY(db::Statement::prepare(conn, "DELETE FROM leads WHERE client_id = ?1"));
        TRY_VOID(del.bind_text(1, client_id));
        TRY(del.step());
    }
    auto stmt = TRY(db::Statement::prepare(
        conn,
        "INSERT INTO leads (id, client_id, name, email, phone, company, source, status, score, value, notes, product, site, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, datetime('now'))"));
    std::size_t stored = 0;
    for (const auto& l : leads) {
        if (l.id.empty()) {
            // Two leads without an id would collide on the key and lose the client's whole list.
            log::warn(LOG, "Skipping a lead without an id for client {}", client_id);
            continue;
        }
        stmt.reset();
        TRY_VOID(stmt.bind_text(1, l.id));
        TRY_VOID(stmt.bind_text(2, client_id));
        TRY_VOID(stmt.bind_text(3, l.name));
        TRY_VOID(stmt.bind_text(4, l.email));
        TRY_VOID(stmt.bind_text(5, l.phone));
        TRY_VOID(stmt.bind_text(6, l.company));
        TRY_VOID(stmt.bind_text(7, l.source));
        TRY_VOID(stmt.bind_text(8, l.status));
        TRY_VOID(stmt.bind_int64(9, l.score));
        TRY_VOID(stmt.bind_double(10, l.value));
        TRY_VOID(stmt.bind_text(11, l.notes));
        TRY_VOID(stmt.bind_text(12, l.product));
        TRY_VOID(stmt.bind_text(13, l.site));
        TRY_VOID(stmt.bind_text(14, l.created_at));
        TRY(stmt.step());
        ++stored;
    }
    TRY_VOID(tx.commit());
    return stored;
}

Result<void> sync_leads_of(shell::App& app, const clients::ClientRecord& c) {
    const auto path = "/api/qir/leads/?client_id=" + auth::query_value(c.id);
    auto reply = TRY(auth::api_get(app, path));
    const auto leads = parse_leads_response(reply);
    auto state = TRY(sync_db(app));
    std::size_t stored = 0;
    {
        auto conn = state->lock();
        stored = TRY(sync_store_leads(conn, c.id, leads));
    }
    log::info(LOG, "Synced {} leads for client {}", stored, c.id);
    return {};
}

struct SyncEvent {
    automations::AutomationEvent queued;
    std::string webhook_event;
    json data;
};

std::shared_ptr<AnnouncedState> sync_announced(shell::App& app) {
    return app.state().try_manage(std::make_shared<AnnouncedState>());
}

constexpr char SEP = '\x1f';

// The marks of what was announced live in sync_meta, in the database that holds the leads and
// alerts they were made for, so that a restart does not announce them again.
std::set<std::string> read_marks(sqlite3* conn, const std::string& key) {
    std::set<std::string> marks;
    auto text = sync_meta::value(conn, key);
    if (!text) return marks;
    json list = json_depth::parse(*text);
    if (!list.is_array()) return marks;
    for (const json& mark : list)
        if (mark.is_string()) marks.insert(mark.get<std::string>());
    return marks;
}

Result<void> write_marks(sqlite3* conn, const std::string& key, const std::set<std::string>& marks) {
    return sync_meta::set_value(conn, key, json(marks).dump());
}

// Marks are kept while their lead or alert is: those of clients read in this pass that are no
// longer there, and those of clients no longer listed, go.
void keep_present(std::set<std::string>& marks, const std::set<std::string>& present, const std::set<std::string>& read_clients,
                  const std::set<std::string>& listed_clients) {
    std::erase_if(marks, [&](const std::string& mark) {
        std::string client = mark.substr(0, mark.find(SEP));
        if (!listed_clients.contains(client)) return true;
        return read_clients.contains(client) && !present.contains(mark);
    });
}

std::vector<SyncEvent> collect_automation_events(shell::App& app, const std::vector<clients::ClientRecord>& clients) {
    std::vector<SyncEvent> events;
    auto state = db::try_db_state(app);
    if (!state) return events;
    auto seen = sync_announced(app);
    auto announced = seen->lock();
    if (!announced->loaded) {
        auto conn = state->lock();
        announced->leads = read_marks(conn, std::string(ANNOUNCED_LEADS_KEY));
        announced->alerts = read_marks(conn, std::string(ANNOUNCED_ALERTS_KEY));
        announced->loaded = true;
    }
    std::set<std::string> listed, leads_read, alerts_read, leads_present, alerts_present;
    for (const auto& c : clients) listed.insert(c.id);
    for (const auto& c : clients) {
        if (!sync_has_lead_product(c)) continue;
        auto leads = [&] {
            auto conn = state->lock();
            return intelligence::query_leads(conn, c.id);
        }();
        if (!leads) continue;
        leads_read.insert(c.id);
        for (const auto& l : *leads) leads_present.insert(c.id + SEP + l.id);
        int taken = 0;
        for (const auto& l : *leads) {
            if (l.status != "new") continue;
            if (taken++ >= 5) break;
            if (!announced->leads.insert(c.id + SEP + l.id).second) continue;
            json data = {{"client_id", c.id}, {"lead_email", l.email}, {"lead_name", l.name}};
            events.push_back({{"new_lead", std::string(LEAD_PRODUCT_SLUG), data.dump()}, "lead.created", data});
        }
    }
    for (const auto& c : clients) {
        auto summary = [&] {
            auto conn = state->lock();
            return intelligence::query_client_summary(conn, c.id);
        }();
        if (!summary) continue;
        alerts_read.insert(c.id);
        for (const auto& a : summary->alerts) {
            json data;
            std::string name;
            if (a.severity == "critical" && a.product == UPTIME_PRODUCT_SLUG) {
                name = "site_down";
                data = {{"client_id", c.id}, {"message", a.message}};
            } else if (a.severity == "critical" || a.severity == "warning") {
                name = "metric_alert";
                data = {{"client_id", c.id}, {"message", a.message}, {"severity", a.severity}};
            } else {
                continue;
            }
            const std::string key = c.id + SEP + a.severity + SEP + a.product + SEP + a.message + SEP + a.timestamp;
            alerts_present.insert(key);
            if (!announced->alerts.insert(key).second) continue;
            events.push_back({{name, a.product, data.dump()}, "alert.created", data});
        }
    }
    keep_present(announced->leads, leads_present, leads_read, listed);
    keep_present(announced->alerts, alerts_present, alerts_read, listed);
    {
        // Written before anything is announced: after a crash an event is rather missed than sent twice.
        auto conn = state->lock();
        for (auto [key, marks] : {std::pair{ANNOUNCED_LEADS_KEY, &announced->leads}, std::pair{ANNOUNCED_ALERTS_KEY, &announced->alerts}})
            if (auto kept = write_marks(conn, std::string(key), *marks); !kept)
                log::warn(LOG, "Could not keep what was announced ({}); a restart may announce it again", kept.error());
    }
    // Only the "new_lead" events come first; the loops above already keep that order.
    return events;
}

void sync_announce(shell::App& app, const std::vector<SyncEvent>& events) {
    if (events.empty()) return;
    for (const auto& e : events) webhooks::fire_event(app, e.webhook_event, e.data);
    if (auto engine = automations::automation_engine_state(app)) {
        std::vector<automations::AutomationEvent> queued;
        for (const auto& e : events) queued.push_back(e.queued);
        automations::queue_events(*engine, std::move(queued));
    }
}

}  // namespace

std::shared_ptr<SyncModeState> sync_mode_state(shell::App& app) { return app.state().try_get<SyncModeState>(); }

Result<std::vector<std::string>> prune_client_rows(sqlite3* conn, const std::vector<std::string>& server_ids) {
    std::vector<std::string> removed;
    if (server_ids.empty()) return removed;
    {
        auto stmt = TRY(db::Statement::prepare(conn, "SELECT id FROM clients"));
        while (true) {
            auto row = stmt.step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto id = stmt.column_text(0);
            if (id && std::find(server_ids.begin(), server_ids.end(), *id) == server_ids.end()) removed.push_back(*id);
        }
    }
    if (removed.empty()) return removed;
    SyncTx tx(conn);
    TRY_VOID(tx.begin());
    for (const auto& id : removed) {
        for (const char* sql : {"DELETE FROM metrics WHERE client_id = ?1", "DELETE FROM alerts WHERE client_id = ?1",
                                "DELETE FROM activity_feed WHERE client_id = ?1", "DELETE FROM insights WHERE client_id = ?1",
                                "DELETE FROM product_reports WHERE client_id = ?1", "DELETE FROM leads WHERE client_id = ?1",
                                "DELETE FROM clients WHERE id = ?1"}) {
            auto stmt = TRY(db::Statement::prepare(conn, sql));
            TRY_VOID(stmt.bind_text(1, id));
            TRY(stmt.step());
        }
    }
    TRY_VOID(tx.commit());
    return removed;
}

Result<void> sync_client_summary(shell::App& app, const std::string& client_id) {
    const auto path = TRY(sync_path("/api/qir/clients/", client_id, "/summary/"));
    auto reply = TRY(auth::api_get(app, path));
    auto summary = TRY(parse_summary_response(reply));
    auto state = TRY(sync_db(app));
    auto conn = state->lock();
    SyncTx tx(conn);
    TRY_VOID(tx.begin());
    TRY_VOID(sync_store_client(conn, summary.client));
    {
        auto del = TRY(db::Statement::prepare(conn, "DELETE FROM metrics WHERE client_id = ?1"));
        TRY_VOID(del.bind_text(1, client_id));
        TRY(del.step());
        auto stmt = TRY(db::Statement::prepare(conn,
                                               "INSERT INTO metrics (client_id, label, value, change, period, product, updated_at) "
                                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))"));
        for (const auto& m : summary.metrics) {
            stmt.reset();
            TRY_VOID(stmt.bind_text(1, client_id));
            TRY_VOID(stmt.bind_text(2, m.label));
            TRY_VOID(stmt.bind_text(3, m.value));
            TRY_VOID(m.change ? stmt.bind_double(4, *m.change) : stmt.bind_null(4));
            TRY_VOID(stmt.bind_text(5, m.period));
            TRY_VOID(stmt.bind_text(6, m.product));
            TRY(stmt.step());
        }
    }
    {
        auto del = TRY(db::Statement::prepare(conn, "DELETE FROM alerts WHERE client_id = ?1"));
        TRY_VOID(del.bind_text(1, client_id));
        TRY(del.step());
        auto stmt = TRY(db::Statement::prepare(conn,
                                               "INSERT INTO alerts (client_id, severity, message, product, timestamp, updated_at) "
                                               "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))"));
        for (const auto& a : summary.alerts) {
            stmt.reset();
            TRY_VOID(stmt.bind_text(1, client_id));
            TRY_VOID(stmt.bind_text(2, a.severity));
            TRY_VOID(stmt.bind_text(3, a.message));
            TRY_VOID(stmt.bind_text(4, a.product));
            TRY_VOID(stmt.bind_text(5, a.timestamp));
            TRY(stmt.step());
        }
    }
    return tx.commit();
}

Result<void> sync_insights(shell::App& app, const std::string& client_id) {
    std::string path = "/api/qir/insights/";
    if (!client_id.empty()) path += "?client_id=" + auth::query_value(client_id);
    auto reply = TRY(auth::api_get(app, path));
    const auto insights = TRY(parse_insights_response(reply));
    auto state = TRY(sync_db(app));
    auto conn = state->lock();
    SyncTx tx(conn);
    TRY_VOID(tx.begin());
    {
        auto del = TRY(db::Statement::prepare(conn, "DELETE FROM insights WHERE client_id = ?1"));
        TRY_VOID(del.bind_text(1, client_id));
        TRY(del.step());
    }
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "INSERT OR REPLACE INTO insights (id, client_id, category, title, description, product, impact, "
                                           "suggested_action, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now'))"));
    for (const auto& i : insights) {
        stmt.reset();
        TRY_VOID(stmt.bind_text(1, i.id));
        TRY_VOID(stmt.bind_text(2, client_id));
        TRY_VOID(stmt.bind_text(3, i.category));
        TRY_VOID(stmt.bind_text(4, i.title));
        TRY_VOID(stmt.bind_text(5, i.description));
        TRY_VOID(stmt.bind_text(6, i.product));
        TRY_VOID(stmt.bind_text(7, i.impact));
        TRY_VOID(i.suggested_action ? stmt.bind_text(8, *i.suggested_action) : stmt.bind_null(8));
        TRY(stmt.step());
    }
    return tx.commit();
}

Result<void> sync_product_report(shell::App& app, const std::string& client_id, const std::string& product) {
    const auto path = TRY(sync_path("/api/qir/query/", product, "/report/"));
    const std::string reply = TRY(auth::api_get_text(app, path));
    const auto report = TRY(intelligence::product_report_from_text(reply));
    const std::string sections = intelligence::serialize_report_sections(report.sections).value_or("");
    auto state = TRY(sync_db(app));
    auto conn = state->lock();
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "INSERT OR REPLACE INTO product_reports (client_id, product, product_label, report_type, "
                                           "generated_at, sections, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))"));
    TRY_VOID(stmt.bind_text(1, client_id));
    TRY_VOID(stmt.bind_text(2, report.product));
    TRY_VOID(stmt.bind_text(3, report.product_label));
    TRY_VOID(stmt.bind_text(4, report.report_type));
    TRY_VOID(stmt.bind_text(5, report.generated_at));
    TRY_VOID(stmt.bind_text(6, sections));
    TRY(stmt.step());
    return {};
}

Result<void> full_sync(shell::App& app) {
    log::info(LOG, "Starting full sync...");
    log::info(LOG, "Fetching clients from API...");
    auto listed = sync_clients(app);
    if (!listed) {
        log::error(LOG, "sync_clients FAILED: {}", listed.error());
        return fail("Client sync failed: " + listed.error());
    }
    const auto& clients = *listed;
    for (const auto& c : clients)
        if (auto done = sync_client_summary(app, c.id); !done) log::warn(LOG, "Failed to sync summary for {}: {}", c.name, done.error());
    if (auto done = sync_activity_feed(app); !done) log::warn(LOG, "Failed to sync activity feed: {}", done.error());
    if (auto done = sync_insights(app, ""); !done) log::warn(LOG, "Failed to sync global insights: {}", done.error());
    for (const auto& c : clients)
        if (auto done = sync_insights(app, c.id); !done) log::warn(LOG, "Failed to sync insights for {}: {}", c.name, done.error());
    for (const auto& c : clients) {
        for (const auto& product : c.products) {
            if (auto done = sync_product_report(app, c.id, product); !done) {
                log::warn(LOG, "Failed to sync report for {} / {}: {}", c.name, product, done.error());
                continue;
            }
            app.emit("product-updated", json{{"client_id", c.id}, {"product", product}, {"timestamp", rt::now_text()}});
        }
    }
    for (const auto& c : clients)
        if (sync_has_lead_product(c))
            if (auto done = sync_leads_of(app, c); !done) log::warn(LOG, "Failed to sync leads for {}: {}", c.name, done.error());
    if (!clients.empty()) sync_announce(app, collect_automation_events(app, clients));
    {
        auto state = TRY(sync_db(app));
        auto conn = state->lock();
        TRY_VOID(sync_meta::mark_synced(conn, "full_sync"));
    }
    const std::string now = rt::now_text();
    app.emit("sync-complete", json{{"clients", clients.size()}, {"status", "ok"}, {"timestamp", now}});
    webhooks::fire_event(app, "sync.completed", json{{"clients", clients.size()}, {"timestamp", now}});
    log::info(LOG, "Full sync completed");
    return {};
}

void set_sync_mode(shell::App& app, std::string_view mode) {
    const bool active = mode == "active";
    if (auto state = sync_mode_state(app)) state->interval_secs = active ? ACTIVE_INTERVAL_SECS : NORMAL_INTERVAL_SECS;
    if (active)
        log::info(TOP_LOG, "Sync mode set to active (2 min interval)");
    else
        log::info(TOP_LOG, "Sync mode set to normal (15 min interval)");
}

void sync_product(shell::App& app, const std::string& client_id, const std::string& product) {
    log::info(LOG, "Targeted sync for product '{}' client '{}'", product, client_id);
    if (auto done = sync_product_report(app, client_id, product); !done) log::warn(LOG, "Targeted product report sync failed: {}", done.error());
    if (auto done = sync_client_summary(app, client_id); !done) log::warn(LOG, "Targeted summary sync failed: {}", done.error());
    app.emit("product-updated", json{{"client_id", client_id}, {"product", product}, {"timestamp", rt::now_text()}});
}

Result<std::optional<std::string>> last_full_sync(shell::App& app) {
    auto state = TRY(sync_db(app));
    auto conn = state->lock();
    return sync_meta::value(conn, "full_sync");
}

void run_background_pass(shell::App& app) {
    if (!keystore::get_secret("auth.access_token")) return;  // signed out: nothing to sync
    if (auto done = full_sync(app); !done)
        log::warn(LOG, "Background sync failed: {}", done.error());
    else
        log::info(LOG, "Background sync completed");
}

rt::Timer spawn_background_sync(shell::App& app) { return spawn_background_sync(app, run_background_pass); }

rt::Timer spawn_background_sync(shell::App& app, shell::Pass<> pass) {
    return shell::run_loop(app, SYNC_FIRST_DELAY, [pass = std::move(pass)](shell::App& app) -> rt::Duration {
        pass(app);
        auto state = sync_mode_state(app);
        const std::int64_t interval = state ? state->interval_secs.load() : NORMAL_INTERVAL_SECS;
        log::info(LOG, "Next sync in {} seconds", interval);
        return std::chrono::seconds(std::max<std::int64_t>(interval, 1));
    });
}

}  // namespace qir::sync
