// The code page's heavy reads beside their floors: the diff view of a 200,000-line change
// beside git writing the same diff to /dev/null, and the code graph of 200,000 nodes and
// 400,000 edges beside python3's json.load of the same file. The ratio is ours over the floor.
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "work/nodrix.hpp"
#include "work/workspace.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void DiffViewBesideGit(benchmark::State& state) {
    constexpr int LINES = 200000;
    qir::test::TempDir dir;
    fs::path repo = dir.folder("repo");
    auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", repo.string(), "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"});
        return qir::test::run_program(args).status == 0;
    };
    std::string before, after;
    for (int i = 0; i < LINES; ++i) {
        before += "line " + std::to_string(i) + "\n";
        after += "changed " + std::to_string(i) + "\n";
    }
    qir::test::write_file(repo / "big.txt", before);
    if (!git({"init", "-q"}) || !git({"add", "big.txt"}) || !git({"commit", "-q", "-m", "base"})) {
        state.SkipWithError("git could not make the repository");
        return;
    }
    qir::test::write_file(repo / "big.txt", after);
    double ours = 0, floor = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto files = qir::workspace::diff(repo, std::nullopt);
        ours = seconds_since(start);
        if (!files || files->size() != 1 || (*files)[0].additions != LINES) {
            state.SkipWithError("the diff view did not see the change");
            return;
        }
        start = std::chrono::steady_clock::now();
        qir::test::run_program({"sh", "-c", "git -C \"$0\" diff --no-color >/dev/null", repo.string()});
        floor = seconds_since(start);
    }
    state.counters["ours_s"] = ours;
    state.counters["git_s"] = floor;
    state.counters["ratio"] = ours / floor;
}
BENCHMARK(DiffViewBesideGit)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void GraphLoadBesidePython(benchmark::State& state) {
    constexpr int NODES = 200000;
    qir::test::TempDir dir;
    fs::path ws = dir.folder("ws");
    fs::create_directories(ws / "nodrix-out");
    fs::path file = ws / "nodrix-out" / "graph.json";
    {
        std::ofstream out(file);
        out << "{\"nodes\":[";
        for (int i = 0; i < NODES; ++i)
            out << (i ? "," : "") << "{\"id\":\"n" << i << "\",\"label\":\"Node " << i << "\",\"file_type\":\"code\",\"source_file\":\"src/f"
                << i % 997 << ".py\"}";
        out << "],\"edges\":[";
        for (int i = 0; i < 2 * NODES; ++i)
            out << (i ? "," : "") << "{\"source\":\"n" << i % NODES << "\",\"target\":\"n" << (i * 7 + 1) % NODES
                << "\",\"relation\":\"calls\",\"weight\":" << (i % 10) / 10.0 << "}";
        out << "]}";
    }
    double ours = 0, floor = 0, reply = 0;
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto graph = qir::nodrix::load_graph(ws);
        ours = seconds_since(start);
        if (!graph || graph->edges.size() != 2 * NODES) {
            state.SkipWithError("the graph did not load");
            return;
        }
        // What nodrix_load_graph adds before the bridge sends it: the records and their text.
        start = std::chrono::steady_clock::now();
        reply_bytes = qir::nodrix::graph_json(*graph).dump().size();
        reply = seconds_since(start);
        auto run = qir::test::run_program({"/usr/bin/python3", "-c",
                                           "import json, sys, time\nt = time.perf_counter()\njson.load(open(sys.argv[1]))\n"
                                           "print(time.perf_counter() - t)",
                                           file.string()});
        if (run.status != 0) {
            state.SkipWithError("python3 did not run");
            return;
        }
        floor = std::strtod(run.output.c_str(), nullptr);
    }
    state.counters["ours_s"] = ours;
    state.counters["python_json_load_s"] = floor;
    state.counters["ratio"] = ours / floor;
    state.counters["reply_s"] = reply;
    state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
}
BENCHMARK(GraphLoadBesidePython)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
