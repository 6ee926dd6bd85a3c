// The radar's tables: sources, snapshots and alerts, and the commands that read and change them.
#include "intelligence/radar.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

namespace qir::radar {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* LOG = "qir_desktop_lib::radar";
constexpr std::size_t SUMMARY_CHARS = 500;
constexpr std::int64_t DEFAULT_ALERT_LIMIT = 50;
constexpr std::int64_t DEFAULT_SNAPSHOT_LIMIT = 10;
constexpr std::string_view ALERT_COLUMNS =
    "id, source_id, alert_type, severity, title, description, relevance_score, raw_change, acknowledged, created_at";

Result<std::shared_ptr<db::DbState>> database_of(shell::App& app) {
    auto database = db::try_db_state(app);
    if (!database) return fail("database not open");
    return database;
}

Result<std::string> text_column(const db::Statement& stmt, int index) {
    auto text = stmt.column_text(index);
    if (!text) return fail("Invalid column type");
    return *text;
}

std::optional<std::string> optional_text_column(const db::Statement& stmt, int index) {
    if (stmt.column_is_null(index)) return std::nullopt;
    return stmt.column_text(index);
}

Result<RadarSource> source_row(const db::Statement& stmt) {
    RadarSource source;
    source.id = TRY(text_column(stmt, 0));
    source.source_type = TRY(text_column(stmt, 1));
    source.name = TRY(text_column(stmt, 2));
    source.url = TRY(text_column(stmt, 3));
    source.config_json = TRY(text_column(stmt, 4));
    if (!stmt.column_is_integer(5) || !stmt.column_is_integer(8)) return fail("Invalid column type");
    source.check_interval_hours = stmt.column_int64(5);
    if (!stmt.column_is_null(6) && !stmt.column_is_text(6)) return fail("Invalid column type");
    if (!stmt.column_is_null(7) && !stmt.column_is_text(7)) return fail("Invalid column type");
    source.last_checked = optional_text_column(stmt, 6);
    source.last_content_hash = optional_text_column(stmt, 7);
    source.enabled = stmt.column_int64(8) != 0;
    source.created_at = TRY(text_column(stmt, 9));
    return source;
}

Result<RadarAlert> alert_row(const db::Statement& stmt) {
    RadarAlert alert;
    alert.id = TRY(text_column(stmt, 0));
    alert.source_id = TRY(text_column(stmt, 1));
    alert.alert_type = TRY(text_column(stmt, 2));
    alert.severity = TRY(text_column(stmt, 3));
    alert.title = TRY(text_column(stmt, 4));
    alert.description = TRY(text_column(stmt, 5));
    if (!stmt.column_is_float(6) && !stmt.column_is_integer(6)) return fail("Invalid column type");
    alert.relevance_score = stmt.column_double(6);
    alert.raw_change = TRY(text_column(stmt, 7));
    if (!stmt.column_is_integer(8)) return fail("Invalid column type");
    alert.acknowledged = stmt.column_int64(8) != 0;
    alert.created_at = TRY(text_column(stmt, 9));
    return alert;
}

ordered optional_json(const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); }

ordered source_to_json(const RadarSource& source) {
    ordered out;
    out["id"] = source.id;
    out["source_type"] = source.source_type;
    out["name"] = source.name;
    out["url"] = source.url;
    out["config_json"] = source.config_json;
    out["check_interval_hours"] = source.check_interval_hours;
    out["last_checked"] = optional_json(source.last_checked);
    out["last_content_hash"] = optional_json(source.last_content_hash);
    out["enabled"] = source.enabled;
    out["created_at"] = source.created_at;
    return out;
}

// Runs one statement with its parameters bound as texts, for the commands that change a row.
Result<void> run_statement(sqlite3* conn, std::string_view sql, const std::vector<std::string>& texts) {
    auto stmt = TRY(db::Statement::prepare(conn, sql));
    for (std::size_t i = 0; i < texts.size(); ++i) TRY_VOID(stmt.bind_text(static_cast<int>(i) + 1, texts[i]));
    TRY_VOID(stmt.run());
    return {};
}

}  // namespace

ordered alert_to_json(const RadarAlert& alert) {
    ordered out;
    out["id"] = alert.id;
    out["source_id"] = alert.source_id;
    out["alert_type"] = alert.alert_type;
    out["severity"] = alert.severity;
    out["title"] = alert.title;
    out["description"] = alert.description;
    out["relevance_score"] = alert.relevance_score;
    out["raw_change"] = alert.raw_change;
    out["acknowledged"] = alert.acknowledged;
    out["created_at"] = alert.created_at;
    return out;
}

Result<std::vector<RadarSource>> load_sources(shell::App& app) {
    auto database = TRY(database_of(app));
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "SELECT id, source_type, name, url, config_json, check_interval_hours, last_checked, "
                                                 "last_content_hash, enabled, created_at FROM radar_sources ORDER BY created_at DESC"));
    std::vector<RadarSource> sources;
    while (TRY(stmt.step())) sources.push_back(TRY(source_row(stmt)));
    return sources;
}

std::string latest_snapshot_text(shell::App& app, const std::string& source_id) {
    auto database = db::try_db_state(app);
    if (!database) return {};
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn, "SELECT raw_data FROM radar_snapshots WHERE source_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT 1");
    if (!stmt || !stmt->bind_text(1, source_id)) return {};
    auto row = stmt->step();
    if (!row || !*row) return {};
    return stmt->column_text(0).value_or("");
}

void store_snapshot(shell::App& app, const std::string& source_id, const std::string& hash, const std::string& raw, const std::string& diff) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    const std::string summary(unicode::first_chars(raw, SUMMARY_CHARS));
    if (auto stored = run_statement(conn, "INSERT INTO radar_snapshots (source_id, content_hash, content_summary, raw_data, diff_from_prev) "
                                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                                    {source_id, hash, summary, raw, diff});
        !stored)
        log::warn(LOG, "[radar] snapshot not stored: {}", stored.error());
    if (auto pruned = run_statement(conn, "DELETE FROM radar_snapshots WHERE source_id = ?1 AND id NOT IN (SELECT id FROM radar_snapshots "
                                          "WHERE source_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT 50)",
                                    {source_id});
        !pruned)
        log::warn(LOG, "[radar] old snapshots not pruned: {}", pruned.error());
}

void mark_checked(shell::App& app, const std::string& source_id, const std::string& hash) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    if (auto marked = run_statement(conn, "UPDATE radar_sources SET last_checked = ?1, last_content_hash = ?2 WHERE id = ?3",
                                    {rt::now_text(), hash, source_id});
        !marked)
        log::warn(LOG, "[radar] source not marked checked: {}", marked.error());
}

void insert_alert(shell::App& app, const RadarAlert& alert) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn, "INSERT OR IGNORE INTO radar_alerts (id, source_id, alert_type, severity, title, description, "
                                             "relevance_score, raw_change, acknowledged, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)");
    if (!stmt) return log::warn(LOG, "[radar] alert not stored: {}", stmt.error());
    for (auto bound : {stmt->bind_text(1, alert.id), stmt->bind_text(2, alert.source_id), stmt->bind_text(3, alert.alert_type),
                       stmt->bind_text(4, alert.severity), stmt->bind_text(5, alert.title), stmt->bind_text(6, alert.description),
                       stmt->bind_double(7, alert.relevance_score), stmt->bind_text(8, alert.raw_change), stmt->bind_text(9, alert.created_at)})
        if (!bound) return log::warn(LOG, "[radar] alert not stored: {}", bound.error());
    if (auto done = stmt->step(); !done) log::warn(LOG, "[radar] alert not stored: {}", done.error());
}

Result<ordered> radar_list_sources(shell::App& app, const shell::Args&) {
    ordered list = ordered::array();
    for (const RadarSource& source : TRY(load_sources(app))) list.push_back(source_to_json(source));
    return list;
}

Result<ordered> radar_add_source(shell::App& app, const shell::Args& args) {
    RadarSource source;
    source.source_type = TRY(args.text("sourceType"));
    source.name = TRY(args.text("name"));
    source.url = TRY(args.text("url"));
    source.config_json = TRY(args.opt<std::string>("config")).value_or("{}");
    source.check_interval_hours = TRY(args.opt<std::int64_t>("interval")).value_or(24);
    source.id = util::uuid_v4();
    source.created_at = rt::now_text();
    auto database = TRY(database_of(app));
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "INSERT INTO radar_sources (id, source_type, name, url, config_json, check_interval_hours, "
                                                 "enabled, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7)"));
    TRY_VOID(stmt.bind_text(1, source.id));
    TRY_VOID(stmt.bind_text(2, source.source_type));
    TRY_VOID(stmt.bind_text(3, source.name));
    TRY_VOID(stmt.bind_text(4, source.url));
    TRY_VOID(stmt.bind_text(5, source.config_json));
    TRY_VOID(stmt.bind_int64(6, source.check_interval_hours));
    TRY_VOID(stmt.bind_text(7, source.created_at));
    TRY_VOID(stmt.run());
    return source_to_json(source);
}

Result<json> radar_remove_source(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("sourceId"));
    auto database = TRY(database_of(app));
    auto conn = database->lock();
    TRY_VOID(run_statement(conn, "DELETE FROM radar_sources WHERE id = ?1", {id}));
    return nullptr;
}

Result<json> radar_update_source(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("sourceId"));
    auto enabled = TRY(args.opt<bool>("enabled"));
    auto interval = TRY(args.opt<std::int64_t>("interval"));
    auto config = TRY(args.opt<std::string>("config"));
    auto database = TRY(database_of(app));
    auto conn = database->lock();
    auto update = [&](std::string_view sql, auto bind) -> Result<void> {
        auto stmt = TRY(db::Statement::prepare(conn, sql));
        TRY_VOID(bind(stmt));
        TRY_VOID(stmt.bind_text(2, id));
        TRY_VOID(stmt.run());
        return {};
    };
    if (enabled)
        TRY_VOID(update("UPDATE radar_sources SET enabled = ?1 WHERE id = ?2", [&](db::Statement& s) { return s.bind_int64(1, *enabled ? 1 : 0); }));
    if (interval)
        TRY_VOID(update("UPDATE radar_sources SET check_interval_hours = ?1 WHERE id = ?2", [&](db::Statement& s) { return s.bind_int64(1, *interval); }));
    if (config) TRY_VOID(update("UPDATE radar_sources SET config_json = ?1 WHERE id = ?2", [&](db::Statement& s) { return s.bind_text(1, *config); }));
    return nullptr;
}

Result<ordered> radar_get_alerts(shell::App& app, const shell::Args& args) {
    const bool unacknowledged_only = TRY(args.opt<bool>("unacknowledgedOnly")).value_or(false);
    const std::int64_t limit = TRY(args.opt<std::int64_t>("limit")).value_or(DEFAULT_ALERT_LIMIT);
    auto database = TRY(database_of(app));
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, fmt::format("SELECT {} FROM radar_alerts {}ORDER BY created_at DESC LIMIT ?1", ALERT_COLUMNS,
                                                             unacknowledged_only ? "WHERE acknowledged = 0 " : "")));
    TRY_VOID(stmt.bind_int64(1, limit));
    ordered list = ordered::array();
    while (TRY(stmt.step())) list.push_back(alert_to_json(TRY(alert_row(stmt))));
    return list;
}

Result<json> radar_acknowledge_alert(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("alertId"));
    auto database = TRY(database_of(app));
    auto conn = database->lock();
    TRY_VOID(run_statement(conn, "UPDATE radar_alerts SET acknowledged = 1 WHERE id = ?1", {id}));
    return nullptr;
}

Result<ordered> radar_get_snapshots(shell::App& app, const shell::Args& args) {
    const std::string id = TRY(args.text("sourceId"));
    const std::int64_t limit = TRY(args.opt<std::int64_t>("limit")).value_or(DEFAULT_SNAPSHOT_LIMIT);
    auto database = TRY(database_of(app));
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn, "SELECT id, source_id, timestamp, content_hash, content_summary, raw_data, diff_from_prev "
                                                 "FROM radar_snapshots WHERE source_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2"));
    TRY_VOID(stmt.bind_text(1, id));
    TRY_VOID(stmt.bind_int64(2, limit));
    ordered list = ordered::array();
    while (TRY(stmt.step())) {
        if (!stmt.column_is_integer(0)) return fail("Invalid column type");
        ordered snapshot;
        snapshot["id"] = stmt.column_int64(0);
        const char* names[] = {"source_id", "timestamp", "content_hash", "content_summary", "raw_data", "diff_from_prev"};
        for (int i = 0; i < 6; ++i) snapshot[names[i]] = TRY(text_column(stmt, i + 1));
        list.push_back(std::move(snapshot));
    }
    return list;
}

}  // namespace qir::radar
