// The project-file check: files per second through lite_contract::validate (our YAML subset
// reader and the contract rules) on a typical project file, beside PyYAML's C loader
// (yaml.CSafeLoader, Debian's python3-yaml) only parsing the same file. The ratio is ours over
// PyYAML's. The preview diff beside GNU diff.
#include "kestrum/kestrum_preset.hpp"
#include "kestrum/lite_contract.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

const std::string PROJECT_FILE =
    "# Kestrum Lite project contract\n"
    "name: Shop front\n"
    "profile: lite\n"
    "lite_contract: 1\n"
    "acceptance: docs/acceptance\n"
    "evidence: docs/evidence\n"
    "environment:\n"
    "  git:\n"
    "    hosting: github\n"
    "    remote: git@github.com:acme/shop-front.git\n"
    "    default_branch: main\n"
    "    branch_policy: ticket-branch\n"
    "    push: ask\n"
    "    pull: auto\n"
    "    pr: ask\n"
    "  tests:\n"
    "    unit: npm test -- --run\n"
    "    lint: npm run lint\n"
    "    types: npx tsc --noEmit\n"
    "    e2e: \"npx playwright test --reporter=line\"\n"
    "  deploy:\n"
    "    method: ci\n"
    "    notes: |\n"
    "      Merges to main deploy through the pipeline.\n"
    "      Tags publish a release.\n"
    "  local_dev:\n"
    "    method: npm-dev\n"
    "    start_command: npm run dev\n"
    "    url: http://localhost:5173\n"
    "commands:\n"
    "  seed: npm run db:seed\n"
    "  storybook: [npm, run, storybook]\n";

constexpr int FILES = 20000;

void ValidateProjectFileBesidePyYaml(benchmark::State& state) {
    if (!qir::lite_contract::validate(PROJECT_FILE).empty()) {
        state.SkipWithError("the project file is not valid");
        return;
    }
    qir::test::TempDir dir;
    auto file = dir.path() / "project.yml";
    qir::test::write_file(file, PROJECT_FILE);
    double ours = 0, pyyaml = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < FILES; ++i) benchmark::DoNotOptimize(qir::lite_contract::validate(PROJECT_FILE));
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        ours = FILES / took.count();
        auto run = qir::test::run_program({"/usr/bin/python3", (qir::test::source_dir() / "tests" / "oracles" / "yaml" / "load_yaml.py").string(),
                                           "--bench", std::to_string(FILES), file.string()});
        if (run.status != 0) {
            state.SkipWithError("PyYAML did not run");
            return;
        }
        pyyaml = std::stod(run.output);
    }
    state.counters["ours_files_per_s"] = ours;
    state.counters["pyyaml_csafe_files_per_s"] = pyyaml;
    state.counters["ratio"] = ours / pyyaml;
}
BENCHMARK(ValidateProjectFileBesidePyYaml)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The preview diff of two 2,000-line files with 40 scattered edits, beside GNU `diff --minimal`
// on the same pair (its run includes starting the program). The ratio is our time over diff's.
void RenderDiffBesideGnuDiff(benchmark::State& state) {
    std::string old_text, new_text;
    for (int i = 0; i < 2000; ++i) {
        old_text += "line " + std::to_string(i) + " of the file\n";
        new_text += (i % 50 == 7 ? "edited " : "line ") + std::to_string(i) + " of the file\n";
    }
    qir::test::TempDir dir;
    qir::test::write_file(dir / "a", old_text);
    qir::test::write_file(dir / "b", new_text);
    constexpr int RUNS = 20;
    double ours = 0, gnu = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < RUNS; ++i) benchmark::DoNotOptimize(qir::kestrum_preset::render_diff(old_text, new_text));
        ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / RUNS;
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < RUNS; ++i) (void)qir::test::run_program({"diff", "--minimal", (dir / "a").string(), (dir / "b").string()});
        gnu = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / RUNS;
    }
    state.counters["ours_ms"] = ours * 1000;
    state.counters["gnu_diff_minimal_ms"] = gnu * 1000;
    state.counters["ratio"] = ours / gnu;
}
BENCHMARK(RenderDiffBesideGnuDiff)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
