#include "packs/skills_stats.hpp"

#include "core/util.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_list.hpp"
#include "packs/skills_store.hpp"
#include "shell/app.hpp"
#include "shell/private_temp.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace qir::skills {
namespace {

namespace fs = std::filesystem;

constexpr const char* RUN_COLUMNS[] = {"id", "pack_id", "procedure_id", "status", "step_count", "duration_secs", "started_at", "finished_at"};
constexpr std::string_view PACK_RUNS =
    "SELECT id, pack_id, procedure_id, status, step_count, duration_secs, started_at, finished_at FROM pack_runs WHERE pack_id = ?1 "
    "ORDER BY finished_at DESC LIMIT ?2";
constexpr std::string_view ALL_RUNS =
    "SELECT id, pack_id, procedure_id, status, step_count, duration_secs, started_at, finished_at FROM pack_runs ORDER BY finished_at "
    "DESC LIMIT ?1";

constexpr const char* VERSION_COLUMNS[] = {"pack_id", "version_num", "content_json", "created_at", "prev_success_rate"};
constexpr std::string_view PACK_VERSIONS =
    "SELECT pack_id, version_num, content_json, created_at, prev_success_rate FROM pack_versions WHERE pack_id = ?1 ORDER BY "
    "version_num DESC LIMIT ?2";
constexpr std::string_view ONE_VERSION =
    "SELECT pack_id, version_num, content_json, created_at, prev_success_rate FROM pack_versions WHERE pack_id = ?1 AND version_num = ?2";

constexpr std::string_view COMPLETED = "completed";
constexpr std::string_view UNRELIABLE_REASON = "unreliable — failing too often; review or re-forge it";
constexpr std::string_view FLAKY_REASON = "flaky — occasional failures worth a look";

constexpr const char* NO_DATABASE = "The local database is not available.";

std::string column_error(int index, const char* name, const char* expected) {
    return fmt::format("Invalid column type at index: {}, name: {} ({} expected)", index, name, expected);
}

Result<std::string> text_column(const db::Statement& row, int index, const char* const* names) {
    auto text = row.column_text(index);
    if (!text) return fail(column_error(index, names[index], "text"));
    return std::move(*text);
}

Result<std::int64_t> integer_column(const db::Statement& row, int index, const char* const* names) {
    if (!row.column_is_integer(index)) return fail(column_error(index, names[index], "integer"));
    return row.column_int64(index);
}

Result<PackRun> read_run(const db::Statement& row) {
    PackRun run;
    run.id = TRY(text_column(row, 0, RUN_COLUMNS));
    run.pack_id = TRY(text_column(row, 1, RUN_COLUMNS));
    run.procedure_id = TRY(text_column(row, 2, RUN_COLUMNS));
    run.status = TRY(text_column(row, 3, RUN_COLUMNS));
    run.step_count = TRY(integer_column(row, 4, RUN_COLUMNS));
    run.duration_secs = TRY(integer_column(row, 5, RUN_COLUMNS));
    run.started_at = TRY(text_column(row, 6, RUN_COLUMNS));
    run.finished_at = TRY(text_column(row, 7, RUN_COLUMNS));
    return run;
}

Result<PackVersion> read_version(const db::Statement& row) {
    PackVersion version;
    version.pack_id = TRY(text_column(row, 0, VERSION_COLUMNS));
    version.version_num = TRY(integer_column(row, 1, VERSION_COLUMNS));
    version.content_json = TRY(text_column(row, 2, VERSION_COLUMNS));
    version.created_at = TRY(text_column(row, 3, VERSION_COLUMNS));
    // A whole number kept as an integer reads as that number.
    if (!row.column_is_float(4) && !row.column_is_integer(4)) return fail(column_error(4, VERSION_COLUMNS[4], "real"));
    version.prev_success_rate = row.column_double(4);
    return version;
}

template <class T>
Result<std::vector<T>> read_rows(db::Statement& stmt, Result<T> (*read)(const db::Statement&)) {
    std::vector<T> out;
    while (TRY(stmt.step())) out.push_back(TRY(read(stmt)));
    return out;
}

std::int64_t sql_limit(std::uint64_t limit) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// Every installed pack's statistics in listing order, under one hold of the database lock.
Result<std::vector<std::pair<SkillPackManifest, PackRunStats>>> stats_of_every_pack(shell::App& app) {
    auto packs = TRY(list_packs(app));
    auto state = db::try_db_state(app);
    if (!state) return fail(NO_DATABASE);
    std::vector<std::pair<SkillPackManifest, PackRunStats>> out;
    auto conn = state->lock();
    for (auto& manifest : packs) {
        auto stats = TRY(pack_run_stats(conn, manifest.id));
        out.emplace_back(std::move(manifest), std::move(stats));
    }
    return out;
}

// A private file for the version's archive, made here and never anything that was there.
Result<fs::path> write_rollback_archive(shell::App& app, std::string_view pack_id, std::int64_t version, std::string_view content) {
    fs::path folder = TRY(shell::private_temp_dir(app.paths().data_dir));
    fs::path file = folder / fmt::format("qir-rollback-{}-{}-{}.qirpack", pack_id, version, util::random_hex(6));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    bool written = true;
    for (std::size_t done = 0; done < content.size();) {
        auto n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    std::string error = written ? std::string() : std::strerror(errno);
    if (::close(fd) != 0 && written) {
        written = false;
        error = std::strerror(errno);
    }
    if (!written) {
        ::unlink(file.c_str());
        return fail(error);
    }
    return file;
}

}  // namespace

Result<std::vector<PackRun>> recent_pack_runs(sqlite3* conn, std::string_view pack_id, std::uint64_t limit) {
    auto stmt = TRY(db::Statement::prepare(conn, PACK_RUNS));
    TRY_VOID(stmt.bind_text(1, pack_id));
    TRY_VOID(stmt.bind_int64(2, sql_limit(limit)));
    return read_rows<PackRun>(stmt, read_run);
}

Result<std::vector<PackRun>> recent_runs_of_all_packs(sqlite3* conn, std::uint64_t limit) {
    auto stmt = TRY(db::Statement::prepare(conn, ALL_RUNS));
    TRY_VOID(stmt.bind_int64(1, sql_limit(limit)));
    return read_rows<PackRun>(stmt, read_run);
}

Result<PackRunStats> pack_run_stats(sqlite3* conn, std::string_view pack_id) {
    auto runs = TRY(recent_pack_runs(conn, pack_id, RUN_STATS_WINDOW));
    PackRunStats stats;
    stats.pack_id = std::string(pack_id);
    stats.total_runs = runs.size();
    if (runs.empty()) return stats;
    std::int64_t duration = 0;
    for (const auto& run : runs) {
        if (run.status == COMPLETED) ++stats.successes;
        duration += run.duration_secs;
    }
    stats.failures = stats.total_runs - stats.successes;
    stats.success_rate = static_cast<double>(stats.successes) / static_cast<double>(stats.total_runs);
    stats.avg_duration_secs = duration / static_cast<std::int64_t>(stats.total_runs);
    stats.last_status = runs.front().status;
    stats.last_run_at = runs.front().finished_at;
    return stats;
}

std::string_view reliability(const PackRunStats& stats) {
    if (stats.total_runs == 0) return "unproven";
    if (stats.success_rate >= 0.9) return "reliable";
    if (stats.success_rate >= 0.6) return "flaky";
    return "unreliable";
}

Result<WorkforceSummary> workforce_summary(shell::App& app) {
    WorkforceSummary summary;
    auto every = TRY(stats_of_every_pack(app));
    for (auto& [manifest, stats] : every) {
        summary.total_runs += stats.total_runs;
        summary.total_successes += stats.successes;
        if (stats.total_runs != 0) ++summary.active_packs;
        summary.packs.push_back(std::move(stats));
    }
    summary.total_packs = summary.packs.size();
    if (summary.total_runs != 0)
        summary.overall_success_rate = static_cast<double>(summary.total_successes) / static_cast<double>(summary.total_runs);
    return summary;
}

Result<std::vector<AttentionEntry>> packs_needing_attention(shell::App& app) {
    std::vector<AttentionEntry> out;
    auto every = TRY(stats_of_every_pack(app));
    for (auto& [manifest, stats] : every) {
        std::string_view reason;
        // Fewer runs than these say too little to call a pack out.
        if (stats.total_runs > 2 && stats.success_rate < 0.6) reason = UNRELIABLE_REASON;
        else if (stats.total_runs > 4 && stats.success_rate < 0.9) reason = FLAKY_REASON;
        else continue;
        out.push_back({manifest.id, manifest.name, reason, stats.success_rate, stats.total_runs});
    }
    return out;
}

Result<std::vector<PackVersion>> list_pack_versions(shell::App& app, std::string_view pack_id) {
    auto state = db::try_db_state(app);
    if (!state) return fail(NO_DATABASE);
    auto conn = state->lock();
    auto stmt = TRY(db::Statement::prepare(conn, PACK_VERSIONS));
    TRY_VOID(stmt.bind_text(1, pack_id));
    TRY_VOID(stmt.bind_int64(2, sql_limit(MAX_PACK_VERSIONS)));
    return read_rows<PackVersion>(stmt, read_version);
}

Result<std::string> rollback_pack(shell::App& app, std::string_view pack_id, std::int64_t version_num) {
    // The id goes into the archive's file name.
    TRY_VOID(plain_id(pack_id));
    auto state = db::try_db_state(app);
    if (!state) return fail(NO_DATABASE);
    PackVersion version;
    {
        auto conn = state->lock();  // held for the one query: the installation takes it again
        auto read = [&]() -> Result<PackVersion> {
            auto stmt = TRY(db::Statement::prepare(conn, ONE_VERSION));
            TRY_VOID(stmt.bind_text(1, pack_id));
            TRY_VOID(stmt.bind_int64(2, version_num));
            if (!TRY(stmt.step())) return fail("Query returned no rows");
            return read_version(stmt);
        }();
        if (!read) return fail(fmt::format("Version not found: {}", read.error()));
        version = std::move(*read);
    }

    fs::path archive = TRY(write_rollback_archive(app, pack_id, version_num, version.content_json));
    auto installed = install_pack_file(app, archive);
    std::error_code ec;
    fs::remove(archive, ec);  // after a failure too: it served this rollback only
    if (!installed) return fail(installed.error());
    index_pack(app, installed->id);
    return installed->id;
}

}  // namespace qir::skills
