// The interaction statistics over 200,000 log rows in a real SQLCipher file, in process,
// beside the sqlcipher shell running the same four queries on the same file. The shell's
// figure is its run with the queries less its run with the key and "SELECT 1" alone (start-up
// and key derivation). Counters: stats_ms (in process), shell_ms and their ratio.
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/interaction_log.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace {

using namespace qir;

constexpr int ROWS = 200'000;
constexpr const char* KEY = "interaction-bench-key";
constexpr std::uint32_t DAYS = 30;

// The fastest of five runs of the shell, in milliseconds.
double shell_ms(const std::filesystem::path& file, const std::string& sql) {
    double best = 1e18;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd", fmt::format("PRAGMA key = '{}';", KEY), file.string(), sql});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (run.status != 0) return -1;
        best = std::min(best, ms);
    }
    return best;
}

void BM_InteractionStats(benchmark::State& bench) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    const auto file = dir.path() / "qir_cache.db";
    auto conn = db::open_encrypted(file, KEY);
    if (!conn) return bench.SkipWithError("cannot open the database");
    auto state = db::manage(app, std::move(*conn));
    {
        auto held = state->lock();
        (void)db::exec(held, "BEGIN");
        auto stmt = db::Statement::prepare(held, "INSERT INTO interaction_log (timestamp, interaction_type, entity_type, entity_name, day_of_week, hour) "
                                                 "VALUES (datetime('now', ?1), ?2, 'tool', ?3, ?4, ?5)");
        static constexpr const char* TYPES[] = {"chat_completion", "tool_call", "approval_approved", "approval_rejected", "task_completed"};
        for (int i = 0; i < ROWS; ++i) {
            (void)stmt->bind_text(1, fmt::format("-{} minutes", (i * 37) % (90 * 24 * 60)));
            (void)stmt->bind_text(2, TYPES[i % 5]);
            (void)stmt->bind_text(3, fmt::format("tool_{}", i % 40));
            (void)stmt->bind_int64(4, i % 7);
            (void)stmt->bind_int64(5, i % 24);
            (void)stmt->step();
            stmt->reset();
        }
        (void)db::exec(held, "COMMIT");
    }
    std::int64_t total = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : bench) {
        const auto start = std::chrono::steady_clock::now();
        auto stats = interaction_log::get_interaction_stats(app, DAYS);
        spent += std::chrono::steady_clock::now() - start;
        total = (*stats)["total"].get<std::int64_t>();
        benchmark::DoNotOptimize(total);
    }
    const double stats_ms = std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(std::max<std::int64_t>(1, bench.iterations()));
    // The same four queries, the cut-off written by SQLite in the column's own form.
    const std::string queries = fmt::format(
        "SELECT COUNT(*) FROM interaction_log WHERE timestamp >= {0};"
        "SELECT interaction_type, COUNT(*) FROM interaction_log WHERE timestamp >= {0} GROUP BY interaction_type ORDER BY COUNT(*) DESC;"
        "SELECT hour, COUNT(*) FROM interaction_log WHERE timestamp >= {0} GROUP BY hour;"
        "SELECT day_of_week, COUNT(*) FROM interaction_log WHERE timestamp >= {0} GROUP BY day_of_week;",
        "datetime('now', '-30 days')");
    const double shell = shell_ms(file, queries) - shell_ms(file, "SELECT 1;");
    bench.counters["rows_in_window"] = static_cast<double>(total);
    bench.counters["stats_ms"] = stats_ms;
    bench.counters["shell_ms"] = shell;
    bench.counters["ratio"] = shell > 0 ? stats_ms / shell : 0;
}
BENCHMARK(BM_InteractionStats)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
