// The project-file check: files per second through kestrum::repo::validate (our YAML subset
// reader and the contract rules) on a typical project file, beside PyYAML's C loader
// (yaml.CSafeLoader, Debian's python3-yaml) only parsing the same file. The ratio is ours over
// PyYAML's. The preview diff beside GNU diff. The destructive-database guard beside pcre2grep.
#include "kestrum/project_commands/db_guard.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/repo_writer.hpp"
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
    if (!qir::kestrum::repo::validate(PROJECT_FILE).empty()) {
        state.SkipWithError("the project file is not valid");
        return;
    }
    qir::test::TempDir dir;
    auto file = dir.path() / "project.yml";
    qir::test::write_file(file, PROJECT_FILE);
    double ours = 0, pyyaml = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < FILES; ++i) benchmark::DoNotOptimize(qir::kestrum::repo::validate(PROJECT_FILE));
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
        for (int i = 0; i < RUNS; ++i) benchmark::DoNotOptimize(qir::kestrum::repo::render_diff(old_text, new_text));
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

// The destructive-database guard on 10,000 project commands (each screened in all its forms,
// with the two further checks and the package.json following), beside `pcre2grep -i` with the
// 26 rule patterns over the same lines (its run includes starting the program). Commands per
// second each; the ratio is ours over pcre2grep's.
void CheckCommandBesidePcre2grep(benchmark::State& state) {
    constexpr int COMMANDS = 10000;
    const std::string shapes[] = {"npm test -- --run", "pytest -q tests/unit_{}", "cargo test -p crate_{}", "make check TARGET={}",
                                  "python manage.py test --keepdb app_{}", "docker compose run --rm web bin/test {}",
                                  "DELETE FROM sessions WHERE id = {}", "npx eslint src/module_{}"};
    std::vector<std::string> commands;
    std::string lines;
    for (int i = 0; i < COMMANDS; ++i) {
        std::string shape = shapes[i % std::size(shapes)];
        if (auto at = shape.find("{}"); at != std::string::npos) shape.replace(at, 2, std::to_string(i));
        commands.push_back(shape);
        lines += shape + "\n";
    }
    qir::test::TempDir dir;
    qir::test::write_file(dir / "package.json", R"({"scripts": {"test": "vitest", "pretest": "tsc --noEmit"}})");
    qir::test::write_file(dir / "commands.txt", lines);
    std::string patterns;
    for (const auto& rule : qir::kestrum::project_commands::rules()) patterns += std::string(rule.pattern) + "\n";
    qir::test::write_file(dir / "patterns.txt", patterns);
    double ours = 0, grep = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (const auto& command : commands) benchmark::DoNotOptimize(qir::kestrum::project_commands::check_command(command, dir.path()));
        ours = COMMANDS / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        auto run = qir::test::run_program({"pcre2grep", "-i", "-u", "-c", "-f", (dir / "patterns.txt").string(), (dir / "commands.txt").string()});
        grep = COMMANDS / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run.status < 0) {
            state.SkipWithError("pcre2grep did not run");
            return;
        }
    }
    state.counters["ours_commands_per_s"] = ours;
    state.counters["pcre2grep_commands_per_s"] = grep;
    state.counters["ratio"] = ours / grep;
}
BENCHMARK(CheckCommandBesidePcre2grep)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
