// Maintenance of the open database: retention of old rows and the text-to-speech cache,
// and the retry that replaces a temporary database with the real one once the vault
// can be read.
#include "storage/db.hpp"

#include "core/utc.hpp"
#include "core/log.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "storage/audit.hpp"
#include "storage/keystore.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace qir::db {
namespace fs = std::filesystem;

namespace {

constexpr auto WINDOW_30_DAYS = std::chrono::seconds(2592000);
constexpr auto WINDOW_14_DAYS = std::chrono::seconds(1209600);

constexpr const char* CARRIED_OVER_NOTICE =
    "QIR opened its local database. The {} audit log entries written while it used a temporary database were added to "
    "its audit log; {}.";
constexpr const char* NOTHING_ELSE = "nothing else had been saved in the temporary database";
constexpr const char* NOT_KEPT = "the rest of what was saved in the temporary database was not kept ({})";

constexpr std::string_view STILL_LOCKED =
    "the database still doesn't open with the saved key; it was left untouched. Restart QIR to try again.";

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

// "memory_facts (3 rows), plans (1 row)": the ordinary tables that hold rows, audit_log
// aside; the inner tables of full-text indexes are left out (their rows mirror others).
std::string tables_with_rows(sqlite3* conn) {
    std::vector<std::string> names;
    if (auto listed = Statement::prepare(conn, "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                                               "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'audit_log' ORDER BY name")) {
        while (auto row = listed->step()) {
            if (!*row) break;
            if (auto name = listed->column_text(0)) names.push_back(std::move(*name));
        }
    }
    std::string described;
    for (const auto& name : names) {
        std::string quoted = "\"";
        for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += '"';
        auto counted = Statement::prepare(conn, "SELECT count(*) FROM " + quoted);
        if (!counted) continue;
        auto row = counted->step();
        if (!row || !*row) continue;
        auto rows = counted->column_int64(0);
        if (rows <= 0) continue;
        if (!described.empty()) described += ", ";
        described += fmt::format("{} ({} {})", name, rows, rows == 1 ? "row" : "rows");
    }
    return described;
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

OpenResult<Reopened> reopen_blocking(const fs::path& data_dir) {
    // The next vault read asks the system's secret store again (which may prompt again).
    keystore::clear_read_failure();
    std::string machine_key = machine_fallback_key();
    fs::path db_path = data_dir / DB_FILE_NAME;
    std::error_code ec;
    auto status = fs::status(db_path, ec);
    if (ec || !fs::exists(status)) {
        auto created = open_or_recover(data_dir, machine_key);
        if (!created) return std::unexpected(created.error());
        return Reopened{std::move(*created), false};
    }
    auto looked_up = keystore::lookup_secret(std::string(KEY_NAME));
    if (!looked_up) return std::unexpected(OpenFailure{OpenFailure::Kind::Failed, looked_up.error()});
    std::vector<std::string> keys;
    if (*looked_up && !(*looked_up)->empty() && **looked_up != machine_key) keys.push_back(**looked_up);
    keys.push_back(machine_key);
    // The file is never moved aside here: the user only asked to try the vault again.
    auto opened = try_open_with_key(db_path, keys);
    if (!opened) return std::unexpected(OpenFailure{OpenFailure::Kind::Failed, std::string(STILL_LOCKED)});
    return Reopened{std::move(opened->first), keys[opened->second] == machine_key};
}

namespace {
std::atomic<ReadyHook> READY_HOOK{nullptr};
}  // namespace

void set_ready_hook(ReadyHook hook) { READY_HOOK.store(hook); }
ReadyHook ready_hook() { return READY_HOOK.load(); }

Result<void> db_retry_unlock(shell::App& app) {
    const fs::path data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fail("The application data folder could not be resolved");

    auto done = std::make_shared<std::promise<OpenResult<Reopened>>>();
    auto result = done->get_future();
    rt::spawn_blocking([done, data_dir] {
        try {
            done->set_value(reopen_blocking(data_dir));
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    OpenResult<Reopened> reopened = std::unexpected(OpenFailure{});
    try {
        reopened = result.get();
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("the database re-open did not finish");
    }
    if (!reopened) return fail(reopened.error().message);

    auto state = try_db_state(app);
    if (!state) state = manage(app, nullptr);
    // What the session wrote into its temporary database goes with it; only the audit
    // rows are carried over, and the user is told what else was not kept.
    const bool was_temporary = temporary_reason().has_value();
    std::optional<std::string> notice;
    {
        auto conn = state->lock();
        std::vector<audit::AuditEntry> carried;
        std::string not_kept;
        if (was_temporary && conn.get()) {
            carried = audit::read_chain(conn);
            not_kept = tables_with_rows(conn);
        }
        // Users that held the lock finished with the old connection; later ones see only this one.
        conn.replace(std::move(reopened->conn));
        if (!carried.empty() || !not_kept.empty()) {
            auto appended = audit::append_carried_over(conn, carried);
            if (appended < carried.size())
                log::warn(LOG, "[db] {} of {} audit entries of the temporary session could not be carried over",
                          carried.size() - appended, carried.size());
            notice = fmt::format(CARRIED_OVER_NOTICE, appended,
                                 not_kept.empty() ? std::string(NOTHING_ELSE) : fmt::format(NOT_KEPT, not_kept));
        }
        // Re-keyed only now that no other connection reads the file under the old key.
        if (reopened->machine_keyed) {
            if (auto adopted = adopt_vault_key(conn, machine_fallback_key()); !adopted)
                log::warn(LOG, "[db] could not move the database off the machine-derived key; it stays usable with it: {}",
                          adopted.error());
        }
        (void)run_retention(conn, data_dir);  // only the cache listing can fail, and the next run retries it
    }
    set_temporary_reason(std::nullopt);
    if (notice) notices::push_notice(*notice);
    // What waits for the real database (secrets still kept the old way, the retired
    // integration's vault entries, which could not be removed while the vault was unreadable
    // at start-up) belongs to the modules above this one; the start-up installed it.
    if (auto hook = ready_hook()) hook(app);
    log::info(LOG, "[db] the vault was read on retry; the real database is open");
    return {};
}

}  // namespace qir::db
