#include "storage/db_unlock.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"
#include "shell/notices.hpp"
#include "storage/audit.hpp"
#include "storage/db_retention.hpp"
#include "storage/keystore.hpp"

#include <fmt/core.h>

#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qir::db {
namespace fs = std::filesystem;

namespace {

constexpr const char* CARRIED_OVER_NOTICE =
    "QIR opened its local database. The {} audit log entries written while it used a temporary database were added to "
    "its audit log; {}.";
constexpr const char* NOTHING_ELSE = "nothing else had been saved in the temporary database";
constexpr const char* NOT_KEPT = "the rest of what was saved in the temporary database was not kept ({})";

constexpr std::string_view STILL_LOCKED =
    "the database still doesn't open with the saved key; it was left untouched. Restart QIR to try again.";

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
