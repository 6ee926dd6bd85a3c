// How long a stop takes to settle a command-line chat turn: a stand-in for Codex streams text
// and keeps a grandchild in its process group; once the turn's first piece has streamed, the
// turn is stopped (as stop_chat_turn stops it) and the time runs until the chat command has
// returned and no process of the tool's group is left in /proc. Median and p99 over 200 turns,
// beside the floor: bash starting the same stand-in in a group of its own and timing
// `kill -KILL -- -<pgid>; wait`, and the ratio of the medians.
//
// Usage: qir_stop_latency [turns] (default 200).
#include "conversation/chat_cli.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/fake_claude.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nlohmann::json;

// The stand-in: answers Codex's server listing, reads its prompt, leaves its process id, starts
// a grandchild in its group and streams until it is killed.
constexpr const char* STREAMING_CODEX = R"(#!/bin/sh
if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then echo '[]'; exit 0; fi
echo $$ > "{0}"
cat > /dev/null
sleep 1000 &
while :; do printf 'token '; sleep 0.005; done
)";

double percentile(std::vector<double> values, double p) {
    std::ranges::sort(values);
    if (values.empty()) return 0;
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The bash floor: milliseconds of `kill -KILL -- -<pgid>; wait` per round, from bash's own clock.
std::vector<double> bash_floor(const fs::path& program, int rounds) {
    std::string script = fmt::format(R"(set -m
for i in $(seq {1}); do
  "{0}" < /dev/null > /tmp/qir-stop-floor.$$ &
  pid=$!
  while [ ! -s /tmp/qir-stop-floor.$$ ]; do sleep 0.001; done
  start=$EPOCHREALTIME
  kill -KILL -- -$pid
  wait $pid 2>/dev/null
  end=$EPOCHREALTIME
  echo "$start $end"
  rm -f /tmp/qir-stop-floor.$$
done
)",
                                     program.string(), rounds);
    auto run = qir::test::run_program({"bash", "-c", script});
    std::vector<double> out;
    std::istringstream lines(run.output);
    for (double start = 0, end = 0; lines >> start >> end;) out.push_back((end - start) * 1000.0);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    qir::test::TempDir dir;
    const fs::path bin = dir.folder("bin");
    const fs::path home = dir.folder("home");
    const fs::path pid_file = dir.path() / "codex.pid";
    qir::test::write_script(bin / "codex", fmt::format(STREAMING_CODEX, pid_file.string()));
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    qir::shell::App app{qir::shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::atomic<int> streamed{0};
    app.events().listen([&](const qir::shell::Event& e) {
        if (e.name == "chat-stream") streamed.fetch_add(1);
    });

    std::vector<double> settle;
    for (int turn = 0; turn < turns; ++turn) {
        const std::string turn_id = fmt::format("t-{}", turn);
        fs::remove(pid_file);
        const int before = streamed.load();
        json args{{"message", "Stream"},   {"conversationId", "conv-bench"}, {"history", json::array()}, {"engine", "codex"},
                  {"model", ""},           {"effort", "auto"},               {"siteDomain", ""},         {"siteProducts", json::array()},
                  {"attachments", json::array()}, {"turnId", turn_id}};
        auto running = std::async(std::launch::async, [&] {
            qir::shell::Payload payload = args;
            return qir::chat_cli::chat_cli(app, qir::shell::Args("chat_cli", payload));
        });
        if (!qir::test::wait_until([&] { return streamed.load() > before && fs::exists(pid_file); })) {
            std::fprintf(stderr, "turn %d never streamed\n", turn);
            return 1;
        }
        const int group = std::stoi(qir::test::read_file(pid_file));
        const auto started = Clock::now();
        (void)qir::chat_turn::stop_turn("conv-bench", turn_id);
        auto answer = running.get();
        while (!qir::test::processes_in_group(group).empty()) {
        }
        settle.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (answer) {
            std::fprintf(stderr, "turn %d was not stopped\n", turn);
            return 1;
        }
    }
    qir::cli_llm::clear_cli_sessions("conv-bench");

    std::vector<double> floor = bash_floor(bin / "codex", turns);
    const double median = percentile(settle, 0.5);
    const double floor_median = percentile(floor, 0.5);
    std::printf("stop until settled (%d turns): median %.2f ms, p99 %.2f ms\n", turns, median, percentile(settle, 0.99));
    std::printf("bash kill -KILL -- -pgid; wait (%zu rounds): median %.2f ms, p99 %.2f ms\n", floor.size(), floor_median,
                percentile(floor, 0.99));
    if (floor_median > 0) std::printf("ratio of the medians: %.1fx\n", median / floor_median);
    return 0;
}
