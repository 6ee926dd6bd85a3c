#pragma once
// The audit log: an append-only record of security-relevant actions in the table
// audit_log of the encrypted database. Each row's hash covers the previous row's hash and
// the row's own fields, so editing, inserting or deleting any row but the newest breaks
// the chain that verify_chain walks.
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::shell {
class App;
}

namespace qir::audit {

inline constexpr std::string_view LOG = "qir_desktop_lib::audit";
// `detail` is cut to this many characters (Unicode scalar values) before it is stored and hashed.
inline constexpr std::size_t DETAIL_MAX_CHARS = 800;

struct AuditEntry {
    std::int64_t id = 0;
    std::string ts;
    std::string action_type;
    std::string target;
    std::string detail;
    std::string outcome;
    std::string hash;
};

// SHA-256 (lowercase hex) of the six values joined by "|", with no escaping.
std::string row_hash(std::string_view prev_hash, std::string_view ts, std::string_view action_type, std::string_view target,
                     std::string_view detail, std::string_view outcome);

// Writes one row on a connection the caller holds locked; true when it was inserted.
bool append_row(sqlite3* conn, std::string_view action_type, std::string_view target, std::string_view detail,
                std::string_view outcome);
// Appends rows read from another database (the temporary one of a session that could not
// open the real file) to this chain after its newest row: each keeps its time, kind,
// target and outcome, its detail gets CARRIED_OVER_MARK in front (cut as any detail), and
// it gets a new hash that links it into this chain. The number of rows appended.
inline constexpr std::string_view CARRIED_OVER_MARK = "(carried over from the temporary session) ";
std::size_t append_carried_over(sqlite3* conn, const std::vector<AuditEntry>& rows);
// Waits for the database connection and writes the row, after any deferred entries still
// waiting for it (the chain keeps the order of recording); false (and a warning) before
// the database exists. For code that may block.
bool record(shell::App& app, std::string_view action_type, std::string_view target, std::string_view detail,
            std::string_view outcome);
// Never waits: writes at once when the connection is free (after the entries still
// waiting, so that a later entry never lands before an earlier one), else hands the entry
// to the audit writer thread (started on first need); whoever holds the connection next
// writes it, in arrival order. Before the database exists the entry is dropped.
void record_deferred(shell::App& app, std::string_view action_type, std::string_view target, std::string_view detail,
                     std::string_view outcome);
// Waits, at most `timeout` on the process clock, until every deferred entry is written;
// false when some were still waiting. The exit request calls it so that security records
// queued behind a busy connection are not lost at quit.
bool drain_deferred(std::chrono::milliseconds timeout);

// Every row in ascending id; rows whose values cannot be read are left out, and a missing
// table gives none.
std::vector<AuditEntry> read_chain(sqlite3* conn);
// The id of the first row whose stored hash does not match the chain, if any.
std::optional<std::int64_t> first_break(const std::vector<AuditEntry>& rows);
// Walks the chain a batch of rows at a time, hashing each row straight from SQLite's own
// buffers with one reused digest context: no copy of the chain, and the caller can let the
// connection go between batches. Rows whose values cannot be read are skipped, as above.
class ChainWalk {
public:
    ChainWalk();
    ~ChainWalk();
    ChainWalk(const ChainWalk&) = delete;
    ChainWalk& operator=(const ChainWalk&) = delete;

    // Walks at most `max_rows` more rows, up to the newest row that existed at the first
    // call; true when rows may remain. A missing table is an empty chain. Stops at the
    // first break. Fails with SQLite's text when the rows cannot be read.
    Result<bool> step(sqlite3* conn, std::size_t max_rows);
    std::optional<std::int64_t> broken() const;
    std::int64_t rows_walked() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Rows a verification walks per hold of the connection.
inline constexpr std::size_t VERIFY_BATCH_ROWS = 4096;

// Tries the connection once (busy: 0 rows walked), then walks the chain as it reads, in
// batches, letting the connection go between them (and waiting for it after the first):
// the number of rows, or "audit chain broken at entry id {} (tampered or deleted history)".
Result<std::int64_t> verify_chain(shell::App& app);

}  // namespace qir::audit
