// The admin console's cached batch read ("intel:") over 5,000 cached 20 KB reports in a real
// SQLCipher file, in process, beside the sqlcipher shell running the same SELECT into
// /dev/null. The shell's figure is its run with the query less its run with the key and
// "SELECT 1" alone (start-up and key derivation). Counters: batch_ms (in process), shell_ms and
// their ratio.
#include "account/admin.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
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

constexpr int REPORTS = 5'000;
constexpr std::size_t REPORT_BYTES = 20'000;
constexpr const char* KEY = "admin-cache-bench-key";

// The fastest of five runs of the shell, in milliseconds; its output goes to /dev/null.
double shell_ms(const std::filesystem::path& file, const std::string& sql) {
    double best = 1e18;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto run = test::run_program({"sh", "-c", "\"$0\" -batch -cmd \"$1\" \"$2\" \"$3\" > /dev/null", test::sqlcipher_shell().string(),
                                      fmt::format("PRAGMA key = '{}';", KEY), file.string(), sql});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (run.status != 0) return -1;
        best = std::min(best, ms);
    }
    return best;
}

// A report of about REPORT_BYTES as the local tool service would give it: rows of figures.
std::string report(int n) {
    nlohmann::json rows = nlohmann::json::array();
    while (rows.dump().size() < REPORT_BYTES - 64)
        rows.push_back({{"client", fmt::format("client-{}", rows.size())}, {"revenue", n * 17 + rows.size()}, {"trend", "up"}});
    return nlohmann::json{{"report", n}, {"rows", rows}}.dump();
}

void BM_AdminCachedBatch(benchmark::State& bench) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    const auto file = dir.path() / "qir_cache.db";
    auto conn = db::open_encrypted(file, KEY);
    if (!conn) return bench.SkipWithError("cannot open the database");
    auto state = db::manage(app, std::move(*conn));
    {
        auto held = state->lock();
        (void)db::exec(held, "BEGIN");
        for (int i = 0; i < REPORTS; ++i) (void)admin::cache_put(held, fmt::format("intel:report.{:05}", i), report(i));
        (void)admin::cache_put(held, "memory:all", "[]");
        (void)db::exec(held, "COMMIT");
    }
    std::size_t rows = 0;
    std::chrono::steady_clock::duration spent{};
    for (auto _ : bench) {
        const auto start = std::chrono::steady_clock::now();
        auto batch = admin::cached_batch(app, "intel:");
        spent += std::chrono::steady_clock::now() - start;
        if (!batch) return bench.SkipWithError(batch.error().c_str());
        rows = batch->size();
        benchmark::DoNotOptimize(rows);
    }
    const double batch_ms = std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(std::max<std::int64_t>(1, bench.iterations()));
    const double shell = shell_ms(file, "SELECT cache_key, data_json, updated_at FROM admin_cache WHERE cache_key LIKE 'intel:%' ORDER BY cache_key;") -
                         shell_ms(file, "SELECT 1;");
    bench.counters["rows"] = static_cast<double>(rows);
    bench.counters["batch_ms"] = batch_ms;
    bench.counters["shell_ms"] = shell;
    bench.counters["ratio"] = shell > 0 ? batch_ms / shell : 0;
}
BENCHMARK(BM_AdminCachedBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
