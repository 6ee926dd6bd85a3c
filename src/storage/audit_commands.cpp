#include "storage/audit_commands.hpp"

#include "core/unicode.hpp"
#include "core/fd.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "core/log.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace qir::audit_commands {
namespace {

constexpr const char* READ_FAILED = "The audit log could not be read: {}";
constexpr const char* BUSY_LOG = "[audit] {}: the database stayed busy for {} ms; the call was refused";
constexpr const char* TABLE_QUERY = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'audit_log'";
constexpr const char* ENTRIES_QUERY = "SELECT ts, action_type, target, detail, outcome FROM audit_log ORDER BY id DESC LIMIT ?1";
// How often a busy connection is tried again while the wait lasts.
constexpr auto RETRY_SLICE = std::chrono::milliseconds(10);

// The connection, held; the state is kept alive for as long as the hold lasts.
struct Held {
    std::shared_ptr<db::DbState> state;
    db::DbState::Guard conn;
    sqlite3* get() const { return conn.get(); }
};

Result<Held> hold_connection(shell::App& app, std::string_view command) {
    auto state = db::try_db_state(app);
    if (!state) return fail(std::string(NO_DATABASE));
    const auto deadline = rt::clock().steady_now() + BUSY_WAIT;
    for (;;) {
        if (auto conn = state->try_lock()) return Held{state, std::move(*conn)};
        if (rt::clock().steady_now() >= deadline) {
            log::warn(audit::LOG, BUSY_LOG, command, BUSY_WAIT.count());
            return fail(std::string(BUSY));
        }
        std::this_thread::sleep_for(RETRY_SLICE);
    }
}

// True when the table exists; a log nobody has written to yet has none.
Result<bool> has_table(sqlite3* conn) {
    auto query = db::Statement::prepare(conn, TABLE_QUERY);
    if (!query) return fail(fmt::format(READ_FAILED, query.error()));
    auto row = query->step();
    if (!row) return fail(fmt::format(READ_FAILED, row.error()));
    return *row;
}

Result<nlohmann::ordered_json> read_entries(sqlite3* conn, std::int64_t limit) {
    auto entries = nlohmann::ordered_json::array();
    if (!TRY(has_table(conn))) return entries;
    auto select = db::Statement::prepare(conn, ENTRIES_QUERY);
    if (!select) return fail(fmt::format(READ_FAILED, select.error()));
    if (auto bound = select->bind_int64(1, limit); !bound) return fail(fmt::format(READ_FAILED, bound.error()));
    for (;;) {
        auto row = select->step();
        // A failure part-way would pass a shortened list off as the whole log.
        if (!row) return fail(fmt::format(READ_FAILED, row.error()));
        if (!*row) break;
        std::optional<std::string> values[5];
        bool readable = true;
        for (int column = 0; column < 5; ++column) {
            values[column] = select->column_text(column);
            readable = readable && values[column].has_value();
        }
        if (!readable) continue;
        // Stored text that is not UTF-8 cannot travel as JSON; it is shown with replacements.
        nlohmann::ordered_json entry;
        entry["ts"] = unicode::lossy_utf8(*values[0]);
        entry["action_type"] = unicode::lossy_utf8(*values[1]);
        entry["target"] = unicode::lossy_utf8(*values[2]);
        entry["detail"] = unicode::lossy_utf8(*values[3]);
        entry["outcome"] = unicode::lossy_utf8(*values[4]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// What a JSON value is, in the words of the argument decoder.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "unit value";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return value.dump();
    }
}

// `limit`: a JSON integer of the 64-bit signed range; absent or null is the default.
Result<std::int64_t> read_limit(const shell::Args& args) {
    const nlohmann::json* value = TRY(args.opt_value("limit"));
    if (!value) return DEFAULT_LIMIT;
    auto invalid = [&](std::string reason) {
        return fail(fmt::format("invalid args `limit` for command `{}`: {}", args.command(), reason));
    };
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return invalid(fmt::format("invalid value: integer `{}`, expected i64", n));
        return static_cast<std::int64_t>(n);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return invalid(fmt::format("invalid type: {}, expected i64", describe(*value)));
}

// A plain write (create or truncate), no temporary file: the export is the user's own copy
// to take elsewhere. It holds the security history, so only this user may read it.
Result<void> write_export(const std::filesystem::path& path, std::string_view bytes) {
    fd::Fd file(fd::open_private(path.c_str(), O_TRUNC));
    if (file.fd < 0) return fail(util::os_error_text(errno));
    if (!fd::write_all(file.fd, bytes)) return fail(util::os_error_text(errno));
    if (::close(file.release()) != 0) return fail(util::os_error_text(errno));
    return {};
}

}  // namespace

Result<nlohmann::ordered_json> get_audit_log(shell::App& app, const shell::Args& args) {
    auto limit = TRY(read_limit(args));
    auto held = TRY(hold_connection(app, args.command()));
    return read_entries(held.get(), limit);
}

Result<nlohmann::json> verify_audit_log(shell::App& app, const shell::Args& args) {
    // Walked as it is read, in batches: the connection is held for one batch at a time, so
    // a long log never keeps writers waiting for the whole walk.
    audit::ChainWalk walk;
    for (;;) {
        auto held = TRY(hold_connection(app, args.command()));
        auto more = walk.step(held.get(), audit::VERIFY_BATCH_ROWS);
        if (!more) return fail(fmt::format(READ_FAILED, more.error()));
        if (!*more) break;
    }
    if (auto broken = walk.broken())
        return fail(fmt::format("audit chain broken at entry id {} (tampered or deleted history)", *broken));
    return walk.rows_walked();
}

Result<nlohmann::json> export_audit_log(shell::App& app, const shell::Args& args) {
    nlohmann::ordered_json entries;
    {
        auto held = TRY(hold_connection(app, args.command()));
        entries = TRY(read_entries(held.get(), EXPORT_LIMIT));
    }
    std::string text = entries.dump(2);
    const auto& data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fail(std::string(NO_DATA_FOLDER));
    auto path = data_dir / std::string(EXPORT_FILE);
    TRY_VOID(write_export(path, text));
    return unicode::lossy_utf8(path.native());
}

}  // namespace qir::audit_commands
