// The presets list of a repository of 20,000 files with two presets whose detect patterns
// match nothing (so every collected path is tried), beside `git ls-files -co` with the same
// patterns as glob pathspecs (its run includes starting the program). The ratio is our time
// over git's.
#include "kestrum/preset/list.hpp"
#include "kestrum/preset/reader.hpp"
#include "packs/skills.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace {

namespace fs = std::filesystem;

void PresetsListBesideGitLsFiles(benchmark::State& state) {
    qir::kestrum::preset::set_manifest_reader([](std::string_view text) -> qir::Result<qir::kestrum::preset::ManifestPreset> {
        auto manifest = TRY(qir::skills::parse_manifest(text));
        return qir::kestrum::preset::ManifestPreset{manifest.name, manifest.kestrum_preset};
    });
    qir::test::TempDir dir;
    const fs::path repo = dir.folder("repo");
    const fs::path packs = dir.folder("packs");
    for (int i = 0; i < 20000; ++i)
        qir::test::write_file(repo / ("src/module_" + std::to_string(i / 100)) / ("part_" + std::to_string(i % 100) + ".ts"), "");
    const std::vector<std::string> patterns{"**/*.vue", "src/**/*.svelte", "app/**/*.rb"};
    for (const std::string id : {"web", "ruby"}) {
        nlohmann::json preset{{"id", id}, {"name", id}, {"version", "1"}, {"rules", "r"}, {"detect", {{"patterns", patterns}}}};
        qir::test::write_file(packs / id / "manifest.json", nlohmann::json{{"id", id}, {"name", id}, {"description", "d"}, {"kestrum_preset", preset}}.dump());
    }
    if (qir::test::run_program({"git", "-C", repo.string(), "init", "-q"}).status != 0) {
        state.SkipWithError("git init failed");
        return;
    }
    std::vector<std::string> git{"git", "-C", repo.string(), "ls-files", "-co"};
    for (const auto& p : patterns) git.push_back(":(glob)" + p);
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto listed = qir::kestrum::preset::list_presets(repo.string(), {dir.path().string()}, packs);
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!listed || listed->size() != 2) {
            state.SkipWithError("the presets list failed");
            return;
        }
        start = std::chrono::steady_clock::now();
        // One git run per preset, as each preset walks the repository on its own.
        for (int i = 0; i < 2; ++i) (void)qir::test::run_program(git);
        theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ours_ms"] = ours * 1000;
    state.counters["git_ls_files_ms"] = theirs * 1000;
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(PresetsListBesideGitLsFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
