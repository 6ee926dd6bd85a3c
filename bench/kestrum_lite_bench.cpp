// The run guard's main-folder snapshot over a checkout of 200,000 entries (a generated
// node_modules of folders and small files), beside GNU `find <folder> -printf '%T@ %s %y\n'`
// walking the same tree (its run includes starting the program). Entries per second each;
// the ratio is ours over find's. Both read status only, never contents.
#include "kestrum/lite/snapshots.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// 200,000 entries: 10,000 packages of one folder and 19 files each.
void make_checkout(const fs::path& root) {
    fs::path modules = root / "node_modules";
    for (int package = 0; package < 10000; ++package) {
        fs::path folder = modules / ("pkg-" + std::to_string(package));
        fs::create_directories(folder);
        for (int file = 0; file < 19; ++file) std::ofstream(folder / ("f" + std::to_string(file) + ".js")) << "module.exports = " << file << ";\n";
    }
}

void MainFolderSnapshotBesideFind(benchmark::State& state) {
    qir::test::TempDir dir;
    make_checkout(dir.path());
    double ours = 0, find = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto snapshot = qir::kestrum::lite::main_folder_snapshot(dir.path());
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        entries = snapshot.size();
        ours = static_cast<double>(entries) / took;
        start = std::chrono::steady_clock::now();
        auto run = qir::test::run_program({"find", dir.path().string(), "-printf", "%T@ %s %y\n"});
        took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run.status != 0) {
            state.SkipWithError("find did not run");
            return;
        }
        find = static_cast<double>(std::count(run.output.begin(), run.output.end(), '\n')) / took;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["ours_entries_per_s"] = ours;
    state.counters["find_entries_per_s"] = find;
    state.counters["ratio"] = ours / find;
}
BENCHMARK(MainFolderSnapshotBesideFind)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
