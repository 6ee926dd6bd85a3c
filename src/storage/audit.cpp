#include "storage/audit.hpp"

#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace qir::audit {
namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS audit_log ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts TEXT NOT NULL, "
    "action_type TEXT NOT NULL, "
    "target TEXT NOT NULL, "
    "detail TEXT NOT NULL, "
    "outcome TEXT NOT NULL, "
    "hash TEXT NOT NULL DEFAULT '')";
// Upgrades a table made before the hash column existed; fails harmlessly on every later write.
constexpr const char* ADD_HASH = "ALTER TABLE audit_log ADD COLUMN hash TEXT NOT NULL DEFAULT ''";
constexpr const char* BROKEN_CHAIN = "audit chain broken at entry id {} (tampered or deleted history)";

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_char && seen++ == max_chars) return text.substr(0, i);
    }
    return text;
}

// One entry that found the connection busy. It keeps the state rather than the
// application handle: the state is never replaced (only its connection is), and it stays
// valid however late the writer gets to the entry.
struct Job {
    std::shared_ptr<db::DbState> state;
    std::string action_type;
    std::string target;
    std::string detail;
    std::string outcome;
};

// The audit writer: one queue and one detached thread for the rest of the process.
struct Writer {
    std::mutex lock;  // guards jobs and in_flight
    std::condition_variable ready;
    std::condition_variable idle;
    std::deque<Job> jobs;
    std::size_t in_flight = 0;
};

Writer& writer() {
    // Never destroyed: the detached thread may still use it while the process ends.
    static Writer* instance = new Writer;
    return *instance;
}

void writer_loop(Writer& w) {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(w.lock);
            w.ready.wait(guard, [&] { return !w.jobs.empty(); });
            job = std::move(w.jobs.front());
            w.jobs.pop_front();
            ++w.in_flight;
        }
        {
            auto conn = job.state->lock();
            append_row(conn, job.action_type, job.target, job.detail, job.outcome);
        }
        {
            std::lock_guard guard(w.lock);
            --w.in_flight;
        }
        w.idle.notify_all();
    }
}

void enqueue(Job job) {
    Writer& w = writer();
    static std::once_flag started;
    std::call_once(started, [&w] { std::thread([&w] { writer_loop(w); }).detach(); });
    {
        std::lock_guard guard(w.lock);
        w.jobs.push_back(std::move(job));
    }
    w.ready.notify_one();
}

}  // namespace

std::string row_hash(std::string_view prev_hash, std::string_view ts, std::string_view action_type, std::string_view target,
                     std::string_view detail, std::string_view outcome) {
    return util::sha256_hex(fmt::format("{}|{}|{}|{}|{}|{}", prev_hash, ts, action_type, target, detail, outcome));
}

namespace {

bool append_row_at(sqlite3* conn, const std::string& ts, std::string_view action_type, std::string_view target,
                   std::string_view detail, std::string_view outcome) {
    std::string_view stored_detail = cut_chars(detail, DETAIL_MAX_CHARS);
    (void)db::exec(conn, CREATE_TABLE);
    (void)db::exec(conn, ADD_HASH);
    std::string prev;
    if (auto newest = db::Statement::prepare(conn, "SELECT hash FROM audit_log ORDER BY id DESC LIMIT 1")) {
        if (auto row = newest->step(); row && *row) prev = newest->column_text(0).value_or("");
    }
    std::string hash = row_hash(prev, ts, action_type, target, stored_detail, outcome);
    auto insert = db::Statement::prepare(
        conn, "INSERT INTO audit_log (ts, action_type, target, detail, outcome, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert) return false;
    if (!insert->bind_text(1, ts) || !insert->bind_text(2, action_type) || !insert->bind_text(3, target) ||
        !insert->bind_text(4, stored_detail) || !insert->bind_text(5, outcome) || !insert->bind_text(6, hash))
        return false;
    auto done = insert->step();
    return done.has_value();
}

}  // namespace

bool append_row(sqlite3* conn, std::string_view action_type, std::string_view target, std::string_view detail,
                std::string_view outcome) {
    return append_row_at(conn, db::rfc3339_utc(rt::clock().now()), action_type, target, detail, outcome);
}

std::size_t append_carried_over(sqlite3* conn, const std::vector<AuditEntry>& rows) {
    std::size_t appended = 0;
    for (const AuditEntry& row : rows) {
        std::string detail = std::string(CARRIED_OVER_MARK) + row.detail;
        if (append_row_at(conn, row.ts, row.action_type, row.target, detail, row.outcome)) ++appended;
    }
    return appended;
}

bool record(shell::App& app, std::string_view action_type, std::string_view target, std::string_view detail,
            std::string_view outcome) {
    auto state = db::try_db_state(app);
    if (!state) {
        // The detail may carry private text, so it stays out of the log.
        log::warn(LOG, "[audit] no audit database: {} {} {} not recorded", action_type, target, outcome);
        return false;
    }
    auto conn = state->lock();
    return append_row(conn, action_type, target, detail, outcome);
}

void record_deferred(shell::App& app, std::string_view action_type, std::string_view target, std::string_view detail,
                     std::string_view outcome) {
    auto state = db::try_db_state(app);
    if (!state) return;
    if (auto conn = state->try_lock()) {
        append_row(*conn, action_type, target, detail, outcome);
        return;
    }
    enqueue(Job{std::move(state), std::string(action_type), std::string(target), std::string(detail), std::string(outcome)});
}

bool drain_deferred(std::chrono::milliseconds timeout) {
    Writer& w = writer();
    const auto deadline = rt::clock().steady_now() + timeout;
    std::unique_lock guard(w.lock);
    while (!w.jobs.empty() || w.in_flight != 0) {
        if (rt::clock().steady_now() >= deadline) return false;
        // Short slices, so that the deadline follows the process clock (tests move it).
        w.idle.wait_for(guard, std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<AuditEntry> read_chain(sqlite3* conn) {
    std::vector<AuditEntry> rows;
    auto select = db::Statement::prepare(conn, "SELECT id, ts, action_type, target, detail, outcome, hash FROM audit_log ORDER BY id ASC");
    if (!select) return rows;
    for (;;) {
        auto row = select->step();
        if (!row || !*row) break;
        if (!select->column_is_integer(0)) continue;
        bool readable = true;
        for (int column = 1; column <= 6; ++column) readable = readable && select->column_is_text(column);
        if (!readable) continue;
        rows.push_back(AuditEntry{select->column_int64(0), *select->column_text(1), *select->column_text(2), *select->column_text(3),
                                  *select->column_text(4), *select->column_text(5), *select->column_text(6)});
    }
    return rows;
}

std::optional<std::int64_t> first_break(const std::vector<AuditEntry>& rows) {
    std::string prev;
    for (const AuditEntry& row : rows) {
        if (row_hash(prev, row.ts, row.action_type, row.target, row.detail, row.outcome) != row.hash) return row.id;
        prev = row.hash;
    }
    return std::nullopt;
}

Result<std::int64_t> verify_chain(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return 0;
    std::vector<AuditEntry> rows;
    {
        auto conn = state->try_lock();
        if (!conn) return 0;
        rows = read_chain(*conn);
    }
    // Walked after the connection is released, so a long log never delays writers.
    if (auto broken = first_break(rows)) return fail(fmt::format(BROKEN_CHAIN, *broken));
    return static_cast<std::int64_t>(rows.size());
}

}  // namespace qir::audit
