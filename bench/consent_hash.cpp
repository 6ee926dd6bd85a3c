// The definition hash in MB/s over 20 MB of automation definitions, beside Python's
// json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False) plus hashlib over the
// same definitions, and the ratio. Both hash the already-parsed values; both hashes must agree.
//
// Usage: qir_consent_hash_bench [megabytes] (default 20).
#include "workflows/automation_consent.hpp"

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

// One definition of about 2 KB: nested config, non-ASCII text, floats and integers.
nlohmann::json definition(int n) {
    nlohmann::json actions = nlohmann::json::array();
    for (int i = 0; i < 8; ++i)
        actions.push_back({{"type", i % 2 ? "mcp_tool" : "webhook"},
                           {"config", {{"server_id", "memory"}, {"tool", "create_entities"}, {"url", "https://example.com/hook"},
                                       {"args", {{"entities", {{{"name", fmt::format("Größe {} 東京", n)}, {"weight", 0.25 * i}}}}}},
                                       {"retries", i}}}});
    return {{"id", fmt::format("id-{}", n)},
            {"name", "Weekly digest \u00e9"},
            {"description", "Sends the week's leads\n\tand alerts"},
            {"site", "shop.example"},
            {"trigger", {{"type", "schedule"}, {"config", {{"interval", "1"}, {"unit", "weeks"}}}}},
            {"actions", actions}};
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 20.0;
    std::vector<nlohmann::json> docs;
    std::size_t bytes = 0;
    while (bytes < megabytes * 1e6) {
        docs.push_back(definition(static_cast<int>(docs.size())));
        bytes += qir::automation_consent::canonical_json(docs.back()).size();
    }

    auto start = Clock::now();
    std::string last;
    for (const auto& d : docs) last = qir::automation_consent::canonical_sha256(d);
    double ours = std::chrono::duration<double>(Clock::now() - start).count();

    auto file = std::filesystem::temp_directory_path() / fmt::format("consent-hash-{}.jsonl", ::getpid());
    {
        std::ofstream out(file);
        for (const auto& d : docs) out << d.dump() << "\n";
    }
    const std::string script =
        "import hashlib,json,sys,time\n"
        "docs=[json.loads(l) for l in open(sys.argv[1],encoding='utf-8')]\n"
        "t=time.perf_counter()\n"
        "for d in docs: h=hashlib.sha256(json.dumps(d,sort_keys=True,separators=(',',':'),ensure_ascii=False).encode()).hexdigest()\n"
        "print(time.perf_counter()-t, h)\n";
    std::string command = fmt::format("/usr/bin/python3 -c \"{}\" {}", script, file.string());
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = {};
    if (!pipe || !std::fgets(line, sizeof line, pipe)) return 1;
    ::pclose(pipe);
    std::filesystem::remove(file);
    double python = 0;
    char hash[80] = {};
    if (std::sscanf(line, "%lf %79s", &python, hash) != 2) return 1;

    const double mb = static_cast<double>(bytes) / 1e6;
    fmt::print("definitions: {} ({:.1f} MB of canonical text)\n", docs.size(), mb);
    fmt::print("canonical_sha256: {:.1f} MB/s\n", mb / ours);
    fmt::print("python json.dumps + hashlib: {:.1f} MB/s\n", mb / python);
    fmt::print("ratio (ours / python): {:.2f}\n", python / ours);
    fmt::print("last hashes agree: {}\n", last == hash ? "yes" : "NO");
    return last == hash ? 0 : 1;
}
