// The rewind timeline of a whole day (1,440 snapshots, one a minute, every 30th a keyframe) in
// a real SQLCipher file, in process, beside the sqlcipher shell running the same SELECT on the
// same file with its output sent to /dev/null. The shell's figure is one start running the
// query 100 times less a start with the key and a read of the schema alone (start-up and key
// derivation, which the in-process connection has done once already), per query. Counters:
// timeline_ms (in process, the rows read and the entries built), shell_ms and their ratio.
#include "desktop/rewind.hpp"
#include "desktop/rewind_queries.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace qir;

constexpr int SNAPSHOTS = 1440;
constexpr const char* REWIND_KEY = "rewind-bench-key";
constexpr const char* DAY = "2026-03-14";
constexpr int SHELL_REPEATS = 100;

double rewind_shell_ms(const std::filesystem::path& file, const std::string& sql) {
    double best = 1e18;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd", fmt::format("PRAGMA key = '{}';", REWIND_KEY), "-cmd",
                                      ".output /dev/null", file.string(), sql});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (run.status != 0) return -1;
        best = std::min(best, ms);
    }
    return best;
}

void BM_RewindTimelineOfADay(benchmark::State& bench) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    const auto file = dir.path() / "qir_cache.db";
    auto conn = db::open_encrypted(file, REWIND_KEY);
    if (!conn) return bench.SkipWithError("cannot open the database");
    auto state = db::manage(app, std::move(*conn));
    {
        auto held = state->lock();
        (void)db::exec(held, "BEGIN");
        auto stmt = db::Statement::prepare(held, "INSERT INTO rewind_snapshots (id, timestamp, snapshot_type, data_json, cognitive_state, day_date) "
                                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        rewind::WorkspaceSnapshot previous;
        for (int minute = 0; minute < SNAPSHOTS; ++minute) {
            rewind::WorkspaceSnapshot s = previous;
            s.id = fmt::format("{:08}-0000-4000-8000-000000000000", minute);
            s.timestamp = fmt::format("{}T{:02}:{:02}:00+00:00", DAY, minute / 60, minute % 60);
            s.active_app = minute % 7 ? "Editor" : "Browser";
            s.window_title = fmt::format("file{}.cpp — project", minute % 13);
            s.clipboard_hash = fmt::format("{:016x}", minute * 2654435761u);
            s.background_tasks = {{"task-1", "Refactor the parser", minute % 11 ? "running" : "completed", static_cast<std::uint8_t>(minute % 100)}};
            s.cognitive_state = minute % 3 ? std::optional<std::string>("focused") : std::nullopt;
            const bool full = (minute + 1) % 30 == 0;
            const std::string data = full || minute == 0 ? rewind::complete_json(s) : rewind::delta_json(previous, s);
            (void)stmt->bind_text(1, s.id);
            (void)stmt->bind_text(2, s.timestamp);
            (void)stmt->bind_text(3, full ? "full" : "delta");
            (void)stmt->bind_text(4, data);
            (void)(s.cognitive_state ? stmt->bind_text(5, *s.cognitive_state) : stmt->bind_null(5));
            (void)stmt->bind_text(6, DAY);
            (void)stmt->step();
            stmt->reset();
            previous = s;
        }
        (void)db::exec(held, "COMMIT");
    }
    const local_time::Zone utc = local_time::zone_named("Etc/UTC");
    std::size_t entries = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : bench) {
        const auto start = std::chrono::steady_clock::now();
        auto day = rewind::get_timeline(app, DAY, utc);
        spent += std::chrono::steady_clock::now() - start;
        if (!day) return bench.SkipWithError(day.error().c_str());
        entries = day->size();
        benchmark::DoNotOptimize(entries);
    }
    const double timeline_ms = std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(std::max<std::int64_t>(1, bench.iterations()));
    const std::string query = fmt::format(
        "SELECT id, timestamp, cognitive_state, data_json, snapshot_type FROM rewind_snapshots WHERE timestamp >= '{0}T00:00:00+00:00' "
        "AND timestamp < '2026-03-15T00:00:00+00:00' ORDER BY timestamp;",
        DAY);
    // The key derivation of a shell start varies by hundreds of milliseconds on a loaded
    // machine: the query runs many times in one start, and the start alone is taken off.
    std::string repeated;
    for (int i = 0; i < SHELL_REPEATS; ++i) repeated += query;
    const double shell = (rewind_shell_ms(file, repeated) - rewind_shell_ms(file, "SELECT COUNT(*) FROM sqlite_master;")) / SHELL_REPEATS;
    bench.counters["entries"] = static_cast<double>(entries);
    bench.counters["timeline_ms"] = timeline_ms;
    bench.counters["shell_ms"] = shell;
    bench.counters["ratio"] = shell > 0 ? timeline_ms / shell : 0;
}
BENCHMARK(BM_RewindTimelineOfADay)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
