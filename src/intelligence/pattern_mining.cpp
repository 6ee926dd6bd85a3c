#include "intelligence/pattern_mining.hpp"

#include "core/log.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

namespace qir::pattern_mining {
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

void mine_patterns(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::pattern_mining", "[patterns] business-pattern mining is not available yet");
}

rt::Timer spawn_mining_loop(shell::App& app) { return spawn_mining_loop(app, mine_patterns); }

rt::Timer spawn_mining_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, MINING_FIRST_DELAY, MINING_PERIOD, std::move(pass));
}

}  // namespace qir::pattern_mining
