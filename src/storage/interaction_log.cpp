#include "storage/interaction_log.hpp"

#include "core/utc.hpp"
#include "rt/runtime.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

namespace qir::interaction_log {
namespace {

constexpr std::string_view INSERT_INTERACTION_SQL =
    "INSERT INTO interaction_log (timestamp, interaction_type, entity_type, entity_id, entity_name, metadata_json, "
    "day_of_week, hour, duration_secs) VALUES (datetime('now'), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

Result<void> insert_interaction(sqlite3* conn, std::string_view type, std::string_view entity_type, std::string_view entity_id,
                                std::string_view entity_name, std::string_view metadata, int day_of_week, int hour) {
    auto stmt = TRY(db::Statement::prepare(conn, INSERT_INTERACTION_SQL));
    TRY_VOID(stmt.bind_text(1, type));
    TRY_VOID(stmt.bind_text(2, entity_type));
    TRY_VOID(stmt.bind_text(3, entity_id));
    TRY_VOID(stmt.bind_text(4, entity_name));
    TRY_VOID(stmt.bind_text(5, metadata));
    TRY_VOID(stmt.bind_int64(6, day_of_week));
    TRY_VOID(stmt.bind_int64(7, hour));
    TRY_VOID(stmt.bind_null(8));
    TRY_VOID(stmt.step());
    return {};
}

}  // namespace

void log_interaction(shell::App& app, std::string_view interaction_type, std::string_view entity_type, std::string_view entity_id,
                     std::string_view entity_name, const nlohmann::json& metadata) {
    auto now = rt::clock().now();
    auto day = std::chrono::floor<std::chrono::days>(now);
    int day_of_week = static_cast<int>(std::chrono::weekday(std::chrono::sys_days(day)).c_encoding());
    int hour = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(now - day).count());
    std::string text = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    // The log is a record for statistics; losing a row must never fail the work it records.
    (void)insert_interaction(conn, interaction_type, entity_type, entity_id, entity_name, text, day_of_week, hour);
}

Result<nlohmann::json> get_interaction_stats(shell::App& app, std::uint32_t days) {
    auto state = db::try_db_state(app);
    if (!state) return fail("The local database is not open.");
    // In whole seconds: a window of millions of years does not fit the clock's own unit.
    const auto now = std::chrono::floor<std::chrono::seconds>(rt::clock().now());
    const auto cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400);
    // The column's own form (datetime('now')), so that texts compare as times; a window that
    // reaches before year 1 has no such text and reads as the current time.
    std::string since = utc::sqlite_datetime(cutoff).value_or(utc::sqlite_datetime(now).value_or(""));

    nlohmann::json out;
    out["total"] = 0;
    out["days"] = days;
    out["by_type"] = nlohmann::json::object();
    std::vector<std::int64_t> by_hour(24, 0), by_day(7, 0);
    auto conn = state->lock();
    auto rows = [&](std::string_view sql, const std::function<void(db::Statement&)>& each) {
        auto stmt = db::Statement::prepare(conn, sql);
        if (!stmt || !stmt->bind_text(1, since)) return;
        for (;;) {
            auto row = stmt->step();
            if (!row || !*row) return;
            each(*stmt);
        }
    };
    rows("SELECT COUNT(*) FROM interaction_log WHERE timestamp >= ?1", [&](db::Statement& s) { out["total"] = s.column_int64(0); });
    rows("SELECT interaction_type, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 GROUP BY interaction_type ORDER BY COUNT(*) DESC",
         [&](db::Statement& s) {
             if (auto type = s.column_text(0)) out["by_type"][*type] = s.column_int64(1);
         });
    rows("SELECT hour, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 GROUP BY hour", [&](db::Statement& s) {
        std::int64_t hour = s.column_int64(0);
        if (hour >= 0 && hour < 24) by_hour[static_cast<std::size_t>(hour)] = s.column_int64(1);
    });
    rows("SELECT day_of_week, COUNT(*) FROM interaction_log WHERE timestamp >= ?1 GROUP BY day_of_week", [&](db::Statement& s) {
        std::int64_t day = s.column_int64(0);
        if (day >= 0 && day < 7) by_day[static_cast<std::size_t>(day)] = s.column_int64(1);
    });
    out["by_hour"] = by_hour;
    out["by_day_of_week"] = by_day;
    return out;
}

}  // namespace qir::interaction_log
