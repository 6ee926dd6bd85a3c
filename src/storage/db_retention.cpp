#include "storage/db_retention.hpp"

#include "storage/db.hpp"

#include "core/utc.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace qir::db {
namespace fs = std::filesystem;

namespace {

constexpr auto WINDOW_30_DAYS = std::chrono::seconds(2592000);
constexpr auto WINDOW_14_DAYS = std::chrono::seconds(1209600);

// Oldest first within each table; the time column of each is compared as text.
constexpr const char* THIRTY_DAY_DELETES[] = {
    "DELETE FROM activity_feed WHERE occurred_at < ?1",
    "DELETE FROM alerts WHERE timestamp < ?1",
    "DELETE FROM automation_runs WHERE started_at < ?1",
    "DELETE FROM webhook_deliveries WHERE created_at < ?1",
    "DELETE FROM admin_cache WHERE updated_at < ?1",
    "DELETE FROM background_tasks WHERE completed_at < ?1",
};

// Rows the start-up trims once the subsystems have started, by SQLite's own clock.
constexpr const char* STARTUP_TRIMS[] = {
    "DELETE FROM activity_samples WHERE timestamp < datetime('now', '-30 days')",
    "DELETE FROM monitor_history WHERE timestamp < datetime('now', '-90 days')",
    "DELETE FROM interaction_log WHERE timestamp < datetime('now', '-90 days')",
};

void delete_older(sqlite3* conn, const char* sql, const std::string& cutoff) {
    auto statement = Statement::prepare(conn, sql);
    if (!statement || !statement->bind_text(1, cutoff)) return;
    (void)statement->step();  // rows left behind are trimmed by the next run
}

Result<void> cap_tts_cache(const fs::path& data_dir) {
    fs::path folder = data_dir / "tts-cache";
    std::error_code ec;
    auto status = fs::status(folder, ec);
    if (ec || !fs::exists(status)) return {};
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    struct Entry {
        fs::file_time_type modified;
        fs::path path;
    };
    const auto epoch = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    std::vector<Entry> wavs;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (it->is_directory(entry_ec) || entry_ec) continue;
        if (it->path().extension() != ".wav") continue;
        auto modified = fs::last_write_time(it->path(), entry_ec);
        wavs.push_back({entry_ec ? epoch : modified, it->path()});
    }
    if (wavs.size() <= TTS_CACHE_MAX_FILES) return {};
    std::sort(wavs.begin(), wavs.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (std::size_t i = 0; i + TTS_CACHE_MAX_FILES < wavs.size(); ++i) {
        std::error_code removed;
        fs::remove(wavs[i].path, removed);
    }
    return {};
}

}  // namespace

Result<void> run_retention(sqlite3* conn, const fs::path& data_dir) {
    auto now = rt::clock().now();
    std::string cutoff_30 = utc::rfc3339(now - WINDOW_30_DAYS);
    for (const char* sql : THIRTY_DAY_DELETES) delete_older(conn, sql, cutoff_30);
    delete_older(conn, "DELETE FROM rewind_snapshots WHERE day_date < ?1", utc::format(now - WINDOW_14_DAYS, "%Y-%m-%d"));
    delete_older(conn, "DELETE FROM cognitive_state_log WHERE timestamp < ?1", utc::format(now - WINDOW_14_DAYS, "%Y-%m-%d %H:%M:%S"));
    // Housekeeping only: a database that could not be folded or shrunk works the same.
    for (const char* housekeeping : {"PRAGMA wal_checkpoint(TRUNCATE);", "PRAGMA incremental_vacuum(500);"}) (void)exec(conn, housekeeping);
    return cap_tts_cache(data_dir);
}

void trim_history_rows(shell::App& app) {
    auto state = try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    // A failed trim keeps the rows until the next start; nothing depends on it.
    for (const char* sql : STARTUP_TRIMS) (void)exec(conn, sql);
}

}  // namespace qir::db
