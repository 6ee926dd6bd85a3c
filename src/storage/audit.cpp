#include "storage/audit.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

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
// Entries leave the queue only in the hands of a holder of their state's connection, and
// every holder that appends writes the waiting entries of that state first: so the chain
// keeps the order in which entries were recorded, whoever gets the connection next.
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

// Entries taken out of the queue by a holder of their connection. They count as in flight
// until this goes; declared before the connection's guard, it goes after the connection is
// free again, so that a finished drain never finds the writer still holding it.
class Taken {
public:
    Taken() = default;
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;
    ~Taken() {
        if (m_jobs.empty()) return;
        Writer& w = writer();
        {
            std::lock_guard guard(w.lock);
            w.in_flight -= m_jobs.size();
        }
        w.idle.notify_all();
    }

    // Writes every entry waiting for `state`, oldest first, on its connection `conn` that the
    // caller holds.
    void write_waiting(const db::DbState& state, sqlite3* conn) {
        Writer& w = writer();
        const std::size_t before = m_jobs.size();
        {
            std::lock_guard guard(w.lock);
            for (auto it = w.jobs.begin(); it != w.jobs.end();) {
                if (it->state.get() == &state) {
                    m_jobs.push_back(std::move(*it));
                    it = w.jobs.erase(it);
                } else {
                    ++it;
                }
            }
            w.in_flight += m_jobs.size() - before;
        }
        for (std::size_t i = before; i < m_jobs.size(); ++i) {
            const Job& job = m_jobs[i];
            append_row(conn, job.action_type, job.target, job.detail, job.outcome);
        }
    }

private:
    std::vector<Job> m_jobs;
};

void writer_loop(Writer& w) {
    for (;;) {
        std::shared_ptr<db::DbState> state;
        {
            std::unique_lock guard(w.lock);
            w.ready.wait(guard, [&] { return !w.jobs.empty(); });
            state = w.jobs.front().state;
        }
        // Someone else may get the connection first; they write what waits, and this finds less.
        Taken taken;
        auto conn = state->lock();
        taken.write_waiting(*state, conn);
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

// SHA-256 of the six parts joined by "|", fed part by part into one digest context that
// is reused for every row, so no joined text is built and nothing is allocated per row.
class RowHasher {
public:
    static constexpr std::size_t HEX_SIZE = 64;

    RowHasher() : m_ctx(EVP_MD_CTX_new()), m_md(EVP_sha256()) {}
    ~RowHasher() { EVP_MD_CTX_free(m_ctx); }
    RowHasher(const RowHasher&) = delete;
    RowHasher& operator=(const RowHasher&) = delete;

    // Lowercase hex into `out`; false when OpenSSL failed.
    bool hash(const std::string_view (&parts)[6], char (&out)[HEX_SIZE]) {
        if (!m_ctx || EVP_DigestInit_ex(m_ctx, m_md, nullptr) != 1) return false;
        for (std::size_t i = 0; i < 6; ++i) {
            if (i > 0 && EVP_DigestUpdate(m_ctx, "|", 1) != 1) return false;
            if (!parts[i].empty() && EVP_DigestUpdate(m_ctx, parts[i].data(), parts[i].size()) != 1) return false;
        }
        unsigned char digest[32];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_ctx, digest, &size) != 1 || size != sizeof digest) return false;
        static constexpr char HEX[] = "0123456789abcdef";
        for (std::size_t i = 0; i < sizeof digest; ++i) {
            out[2 * i] = HEX[digest[i] >> 4];
            out[2 * i + 1] = HEX[digest[i] & 0x0F];
        }
        return true;
    }

private:
    EVP_MD_CTX* m_ctx;
    const EVP_MD* m_md;
};

}  // namespace

std::string row_hash(std::string_view prev_hash, std::string_view ts, std::string_view action_type, std::string_view target,
                     std::string_view detail, std::string_view outcome) {
    static thread_local RowHasher hasher;
    char hex[RowHasher::HEX_SIZE];
    const std::string_view parts[6] = {prev_hash, ts, action_type, target, detail, outcome};
    if (!hasher.hash(parts, hex)) return {};
    return std::string(hex, sizeof hex);
}

namespace {

// The append statements of the connection that wrote last, prepared once and reset after
// each use, with the schema step done once per connection. A connection closed while they
// are kept stays a zombie (sqlite3_close_v2) until they are finalized here, so its address
// cannot be taken by a new connection while the cache still names it.
struct AppendCache {
    std::mutex lock;  // guards everything below; held for one append
    sqlite3* conn = nullptr;
    sqlite3_stmt* newest = nullptr;
    sqlite3_stmt* insert = nullptr;

    void drop() {
        sqlite3_finalize(newest);
        sqlite3_finalize(insert);
        newest = insert = nullptr;
        conn = nullptr;
    }

    // Prepares the statements for `c`, upgrading the table first where needed.
    bool ready_for(sqlite3* c) {
        if (conn == c && newest && insert) return true;
        drop();
        // A table that cannot be made shows in the statements prepared below.
        (void)db::exec(c, CREATE_TABLE);
        // A table made before the hash column existed gets it; the probe fails only then.
        if (sqlite3_stmt* probe = nullptr; sqlite3_prepare_v2(c, "SELECT hash FROM audit_log LIMIT 0", -1, &probe, nullptr) != SQLITE_OK) {
            sqlite3_finalize(probe);
            (void)db::exec(c, ADD_HASH);  // as the table above: the prepare below tells
        } else {
            sqlite3_finalize(probe);
        }
        if (sqlite3_prepare_v3(c, "SELECT hash FROM audit_log ORDER BY id DESC LIMIT 1", -1, SQLITE_PREPARE_PERSISTENT, &newest,
                               nullptr) != SQLITE_OK ||
            sqlite3_prepare_v3(c, "INSERT INTO audit_log (ts, action_type, target, detail, outcome, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK) {
            drop();
            return false;
        }
        conn = c;
        return true;
    }
};

AppendCache& append_cache() {
    // Never destroyed: the detached writer thread may append while the process ends.
    static AppendCache* cache = new AppendCache;
    return *cache;
}

bool bind_view(sqlite3_stmt* stmt, int index, std::string_view text) {
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK;
}

// One try with the cached statements: false when SQLite failed.
bool try_append(AppendCache& cache, const std::string& ts, std::string_view action_type, std::string_view target,
                std::string_view detail, std::string_view outcome) {
    std::string prev;
    int rc = sqlite3_step(cache.newest);
    if (rc == SQLITE_ROW && sqlite3_column_type(cache.newest, 0) == SQLITE_TEXT) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(cache.newest, 0));
        prev.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(cache.newest, 0)));
    }
    sqlite3_reset(cache.newest);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    std::string hash = row_hash(prev, ts, action_type, target, detail, outcome);
    bool bound = bind_view(cache.insert, 1, ts) && bind_view(cache.insert, 2, action_type) && bind_view(cache.insert, 3, target) &&
                 bind_view(cache.insert, 4, detail) && bind_view(cache.insert, 5, outcome) && bind_view(cache.insert, 6, hash);
    bool inserted = bound && sqlite3_step(cache.insert) == SQLITE_DONE;
    sqlite3_reset(cache.insert);
    sqlite3_clear_bindings(cache.insert);
    return inserted;
}

bool append_row_at(sqlite3* conn, const std::string& ts, std::string_view action_type, std::string_view target,
                   std::string_view detail, std::string_view outcome) {
    std::string_view stored_detail = unicode::first_chars(detail, DETAIL_MAX_CHARS);
    AppendCache& cache = append_cache();
    bool written = false;
    {
        std::lock_guard guard(cache.lock);
        if (cache.ready_for(conn)) {
            written = try_append(cache, ts, action_type, target, stored_detail, outcome);
            if (!written) {
                // The table may have been dropped or replaced by an older form since the
                // statements were prepared: the schema step once more, then one more try.
                cache.drop();
                written = cache.ready_for(conn) && try_append(cache, ts, action_type, target, stored_detail, outcome);
            }
        }
    }
    // Said here, once for every caller (outside the lock: a log line may reach telemetry); the
    // detail may carry private text, so it stays out.
    if (!written) log::warn(LOG, "[audit] the audit row could not be written: {} {} {} not recorded", action_type, target, outcome);
    return written;
}

}  // namespace

bool append_row(sqlite3* conn, std::string_view action_type, std::string_view target, std::string_view detail,
                std::string_view outcome) {
    return append_row_at(conn, rt::now_text(), action_type, target, detail, outcome);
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
    Taken earlier;
    auto conn = state->lock();
    earlier.write_waiting(*state, conn);
    return append_row(conn, action_type, target, detail, outcome);
}

void record_deferred(shell::App& app, std::string_view action_type, std::string_view target, std::string_view detail,
                     std::string_view outcome) {
    auto state = db::try_db_state(app);
    if (!state) return;
    Taken earlier;
    if (auto conn = state->try_lock()) {
        earlier.write_waiting(*state, *conn);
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
    RowHasher hasher;
    char hex[RowHasher::HEX_SIZE];
    std::string_view prev;
    for (const AuditEntry& row : rows) {
        const std::string_view parts[6] = {prev, row.ts, row.action_type, row.target, row.detail, row.outcome};
        if (!hasher.hash(parts, hex) || row.hash != std::string_view(hex, sizeof hex)) return row.id;
        prev = row.hash;
    }
    return std::nullopt;
}

struct ChainWalk::State {
    RowHasher hasher;
    std::string prev;             // the stored hash of the last readable row walked
    std::int64_t last_id = 0;     // the walk resumes after this id
    std::optional<std::int64_t> end;  // the newest id when the walk began; nothing: not begun
    std::int64_t rows = 0;
    std::optional<std::int64_t> broken;
};

ChainWalk::ChainWalk() : m_state(std::make_unique<State>()) {}
ChainWalk::~ChainWalk() = default;

std::optional<std::int64_t> ChainWalk::broken() const { return m_state->broken; }
std::int64_t ChainWalk::rows_walked() const { return m_state->rows; }

Result<bool> ChainWalk::step(sqlite3* conn, std::size_t max_rows) {
    State& st = *m_state;
    if (st.broken) return false;
    if (!st.end) {
        // A table nobody has written to yet is an empty chain, as is an empty one.
        auto newest = db::Statement::prepare(conn, "SELECT max(id) FROM audit_log");
        if (!newest) {
            if (newest.error().find("no such table") != std::string::npos) return false;
            return fail(newest.error());
        }
        auto row = TRY(newest->step());
        if (!row || !newest->column_is_integer(0)) {
            st.end = 0;
            return false;
        }
        st.end = newest->column_int64(0);
        // Ids start at 1; anything below is read too, in order.
        st.last_id = std::numeric_limits<std::int64_t>::min();
    }
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(conn,
                           "SELECT id, ts, action_type, target, detail, outcome, hash FROM audit_log "
                           "WHERE id > ?1 AND id <= ?2 ORDER BY id ASC",
                           -1, &select, nullptr) != SQLITE_OK) {
        sqlite3_finalize(select);
        return fail(db::error_text(conn));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(select, sqlite3_finalize);
    sqlite3_bind_int64(select, 1, st.last_id);
    sqlite3_bind_int64(select, 2, *st.end);
    auto text = [select](int column) {
        return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(select, column)),
                                static_cast<std::size_t>(sqlite3_column_bytes(select, column)));
    };
    char hex[RowHasher::HEX_SIZE];
    for (std::size_t walked = 0; walked < max_rows; ++walked) {
        int rc = sqlite3_step(select);
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) return fail(db::error_text(conn));
        if (sqlite3_column_type(select, 0) != SQLITE_INTEGER) continue;
        std::int64_t id = sqlite3_column_int64(select, 0);
        st.last_id = id;
        bool readable = true;
        for (int column = 1; column <= 6; ++column) readable = readable && sqlite3_column_type(select, column) == SQLITE_TEXT;
        if (!readable) continue;
        const std::string_view parts[6] = {st.prev, text(1), text(2), text(3), text(4), text(5)};
        std::string_view stored = text(6);
        if (!st.hasher.hash(parts, hex) || stored != std::string_view(hex, sizeof hex)) {
            st.broken = id;
            return false;
        }
        st.prev.assign(stored);
        ++st.rows;
    }
    return st.last_id < *st.end;
}

Result<std::int64_t> verify_chain(shell::App& app) {
    auto state = db::try_db_state(app);
    if (!state) return 0;
    ChainWalk walk;
    for (bool first = true;; first = false) {
        // Only the first batch gives up on a busy connection; later ones wait their turn,
        // and writers get the connection between them.
        auto conn = first ? state->try_lock() : std::optional(state->lock());
        if (!conn) return 0;
        auto more = walk.step(*conn, VERIFY_BATCH_ROWS);
        if (!more || !*more) break;
    }
    if (auto broken = walk.broken()) return fail(fmt::format(BROKEN_CHAIN, *broken));
    return walk.rows_walked();
}

}  // namespace qir::audit
