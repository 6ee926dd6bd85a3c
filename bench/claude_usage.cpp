// The Claude Code usage report over about 200 MB of transcripts in Claude Code's own layout
// (a temporary HOME, 40 projects of 5 MB files: user turns, tool results and assistant turns,
// each assistant turn written twice as Claude Code does while streaming), beside a Python
// script doing the same filter and json.loads over the same files. Prints MB/s for both, their
// ratio, and whether both counted the same turns. Times warm reads: both run once to fill the
// page cache first.
//
// Usage: qir_claude_usage_bench [megabytes] (default 200).
#include "engines/cli/claude_usage.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t FILE_BYTES = 5'000'000;
constexpr int PROJECTS = 40;

std::string iso_now_minus(int minutes) {
    auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
    std::time_t c = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    ::gmtime_r(&c, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

// One exchange: the user's turn, a tool result of some size, and the assistant's turn twice.
std::string transcript_exchange(int n, const std::string& cwd) {
    const std::string stamp = iso_now_minus(n % (60 * 24 * 20));
    json user{{"type", "user"}, {"cwd", cwd}, {"sessionId", "s-" + std::to_string(n / 50)}, {"uuid", fmt::format("u-{}", n)}, {"timestamp", stamp},
              {"message", {{"role", "user"}, {"content", "Please look at the failing test in src/app and explain the cause."}}}};
    json tool{{"type", "user"}, {"cwd", cwd}, {"uuid", fmt::format("t-{}", n)}, {"timestamp", stamp},
              {"message", {{"role", "user"}, {"content", json::array({{{"type", "tool_result"}, {"content", std::string(1500, 'x')}}})}}}};
    json assistant{{"type", "assistant"}, {"cwd", cwd}, {"sessionId", "s-" + std::to_string(n / 50)}, {"requestId", fmt::format("req_{}", n)},
                   {"uuid", fmt::format("a-{}", n)}, {"timestamp", stamp},
                   {"message", {{"id", fmt::format("msg_{}", n)}, {"type", "message"}, {"role", "assistant"},
                                {"model", n % 3 ? "claude-sonnet-5" : "claude-opus-5"},
                                {"content", json::array({{{"type", "text"}, {"text", std::string(600, 'y')}}})},
                                {"usage", {{"input_tokens", 4}, {"cache_creation_input_tokens", 1200}, {"cache_read_input_tokens", 30000},
                                           {"output_tokens", 12}, {"service_tier", "standard"}}}}}};
    std::string text = user.dump() + "\n" + tool.dump() + "\n" + assistant.dump() + "\n";
    assistant["message"]["usage"]["output_tokens"] = 480;
    return text + assistant.dump() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 200.0;
    const fs::path home = fs::temp_directory_path() / fmt::format("qir-usage-bench-{}", ::getpid());
    const fs::path projects = home / ".claude" / "projects";
    std::size_t bytes = 0;
    int n = 0;
    for (int file = 0; bytes < megabytes * 1e6; ++file) {
        const fs::path folder = projects / fmt::format("-home-me-work-project-{}", file % PROJECTS);
        fs::create_directories(folder);
        std::ofstream out(folder / fmt::format("{:08}.jsonl", file));
        for (std::size_t written = 0; written < FILE_BYTES && bytes < megabytes * 1e6; ++n) {
            std::string lines = transcript_exchange(n, fmt::format("/home/me/work/project-{}", file % PROJECTS));
            out << lines;
            written += lines.size();
            bytes += lines.size();
        }
    }

    (void)qir::claude_usage::scan_transcripts_in(home);  // fills the page cache
    auto start = Clock::now();
    nlohmann::ordered_json report = qir::claude_usage::scan_transcripts_in(home);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();

    const std::string script =
        "import glob,json,os,sys,time\n"
        "def scan():\n"
        "    seen = {}\n"
        "    for path in glob.glob(os.path.join(sys.argv[1], '*', '*.jsonl')):\n"
        "        with open(path, encoding='utf-8') as f:\n"
        "            for line in f:\n"
        "                if '\"usage\"' not in line or '\"assistant\"' not in line: continue\n"
        "                d = json.loads(line)\n"
        "                if d.get('type') != 'assistant': continue\n"
        "                key = d['message']['id'] + '|' + d['requestId']\n"
        "                out = d['message']['usage'].get('output_tokens', 0)\n"
        "                if seen.get(key, -1) < out: seen[key] = out\n"
        "    return seen\n"
        "scan()\n"
        "t = time.perf_counter()\n"
        "seen = scan()\n"
        "print(time.perf_counter() - t, len(seen))\n";
    const fs::path script_file = home / "scan.py";
    std::ofstream(script_file) << script;
    const std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", script_file.string(), projects.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe);
    if (pipe) ::pclose(pipe);
    std::error_code ec;
    fs::remove_all(home, ec);
    double python = 0;
    unsigned long long python_turns = 0;
    if (!read || std::sscanf(line, "%lf %llu", &python, &python_turns) != 2) return 1;

    const double mb = static_cast<double>(bytes) / 1e6;
    const auto turns = report["buckets"][2]["turns"].get<unsigned long long>();
    fmt::print("transcripts: {:.1f} MB in {} files, {} assistant turns written twice\n", mb, report["filesScanned"].get<std::uint64_t>(), n);
    fmt::print("claude_usage_report scan: {:.1f} MB/s ({:.2f} s)\n", mb / ours, ours);
    fmt::print("python filter + json.loads: {:.1f} MB/s ({:.2f} s)\n", mb / python, python);
    fmt::print("ratio (ours / python): {:.2f}\n", python / ours);
    fmt::print("turns counted agree: {} ({} and {})\n", turns == python_turns ? "yes" : "NO", turns, python_turns);
    return turns == python_turns ? 0 : 1;
}
