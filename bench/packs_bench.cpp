// Skill packs: the listing command over 1,000 packs beside a bare walk that only reads the
// same manifest files, taking turns (the cost of parsing, sorting and shaping the reply), the
// strict record reader's throughput against nlohmann::json::parse of the same pack documents, and
// the import of a 300-pack zip bundle against `7zz x` of the same file (the ratio of the two
// is what the import adds to plain extraction: reading, checking and writing every pack).
#include "packs/skills.hpp"
#include "packs/skills_bundle.hpp"
#include "packs/skills_commands.hpp"

#include "shell/app.hpp"
#include "packs/skills_format.hpp"
#include "shell/ipc.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

constexpr int PACKS = 1000;

std::string manifest_text(int i) {
    nlohmann::ordered_json m = {
        {"id", "pack-" + std::to_string(i)},
        {"name", "Pack " + std::to_string((i * 7919) % PACKS)},
        {"description", "Keeps the weekly numbers of team " + std::to_string(i) + " in one report, with charts and notes."},
        {"version", "1.2.0"},
        {"author", "Torvan"},
        {"tags", {"report", i % 3 ? "python" : "seo", "weekly"}},
        {"category", i % 2 ? "" : "Business"},
        {"pack_type", "workflow"},
        {"icon", "📈"},
        {"created_at", "2026-01-01T00:00:00+00:00"},
        {"updated_at", "2026-01-02T00:00:00.123+00:00"},
        {"required_mcp_servers", {"filesystem"}},
        {"optional_mcp_servers", {"github", "web-search"}},
        {"procedure_count", 3},
        {"context_file_count", 2},
        {"always_loaded", false},
        {"on_install", nullptr},
        {"permissions", {{"allowed_tools", {"qir_*"}}, {"denied_tools", nlohmann::json::array()}, {"max_spend_usd", 2.5}, {"file_roots", nlohmann::json::array()}}},
    };
    return m.dump(2);
}

struct PackStore {
    qir::test::TempDir dir;
    qir::shell::App app{qir::shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    PackStore() {
        for (int i = 0; i < PACKS; ++i) qir::test::write_file(dir.path() / "data" / "skill-packs" / ("pack-" + std::to_string(i)) / "manifest.json", manifest_text(i));
    }
};

PackStore& store() {
    static PackStore instance;
    return instance;
}

// The walk that only reads the same manifest files, the floor of what listing costs.
std::size_t walk_and_read(const fs::path& root) {
    std::size_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        std::ifstream in(entry.path() / "manifest.json", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        bytes += text.str().size();
    }
    return bytes;
}

double millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The listing command (its reply's text, as the bridge sends it) and the walk taking
// turns, 41 rounds, each round starting with the other one than the last, so that neither
// always runs second on caches the first has warmed: "list_ms" and "walk_ms" are medians,
// "x_walk" the median of the per-round ratios (listing over walk), with the lowest and
// highest beside it. On a loaded machine the spread is wide; the median of many rounds is
// what stays put from run to run.
void SkillListPacksBesideWalk(benchmark::State& state) {
    auto& s = store();
    const fs::path root = s.dir.path() / "data" / "skill-packs";
    nlohmann::json empty = nlohmann::json::object();
    qir::shell::Payload payload = empty;
    qir::shell::Args args("skill_list_packs", payload);
    std::vector<double> list_ms, walk_ms, ratios;
    for (auto _ : state) {
        for (int round = 0; round < 41; ++round) {
            auto list = [&] {
                auto start = std::chrono::steady_clock::now();
                auto reply = qir::skills_commands::skill_list_packs(s.app, args);
                list_ms.push_back(millis_since(start));
                return reply && (round > 0 || nlohmann::json::parse(reply->text).size() == PACKS);
            };
            auto walk = [&] {
                auto start = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(walk_and_read(root));
                walk_ms.push_back(millis_since(start));
            };
            if (round % 2 == 0) {
                if (!list()) return state.SkipWithError("listing failed");
                walk();
            } else {
                walk();
                if (!list()) return state.SkipWithError("listing failed");
            }
            ratios.push_back(list_ms.back() / walk_ms.back());
        }
    }
    auto median = [](std::vector<double> v) {
        std::ranges::sort(v);
        return v[v.size() / 2];
    };
    state.counters["list_ms"] = median(list_ms);
    state.counters["walk_ms"] = median(walk_ms);
    state.counters["x_walk"] = median(ratios);
    state.counters["x_walk_min"] = *std::ranges::min_element(ratios);
    state.counters["x_walk_max"] = *std::ranges::max_element(ratios);
}
BENCHMARK(SkillListPacksBesideWalk)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The shipped packs and a larger generated one (50 procedures of 20 steps, 20 context files).
const std::vector<std::string>& documents() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(qir::test::source_dir() / "resources" / "skill-packs" / "built")) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            out.push_back(text.str());
        }
        nlohmann::ordered_json big = {{"manifest", nlohmann::ordered_json::parse(manifest_text(1))}, {"index", std::string(9000, 'i')}};
        big["procedures"] = nlohmann::ordered_json::array();
        for (int p = 0; p < 50; ++p) {
            nlohmann::ordered_json steps = nlohmann::ordered_json::array();
            for (int s = 0; s < 20; ++s)
                steps.push_back({{"action", "tool"}, {"server_id", "filesystem"}, {"tool_name", "read_file"},
                                 {"parameters", {{"path", "/reports/" + std::to_string(s) + ".md"}, {"limit", 4000}, {"ratio", 0.25}}},
                                 {"description", "Read the report of week " + std::to_string(s) + " — résumé"}, {"validate", nullptr}});
            big["procedures"].push_back({{"id", "p" + std::to_string(p)}, {"name", "Procedure " + std::to_string(p)}, {"description", "d"},
                                         {"trigger", "run " + std::to_string(p)}, {"steps", steps}});
        }
        big["commands"] = nlohmann::ordered_json::array();
        big["context_files"] = nlohmann::ordered_json::array();
        for (int c = 0; c < 20; ++c) big["context_files"].push_back({{"filename", "c" + std::to_string(c) + ".md"}, {"content", std::string(4000, 'c')}});
        out.push_back(big.dump(2));
        return out;
    }();
    return texts;
}

std::int64_t total_bytes() {
    std::int64_t n = 0;
    for (const auto& text : documents()) n += static_cast<std::int64_t>(text.size());
    return n;
}

void StrictPackReader(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : documents()) {
            auto pack = qir::skills::parse_pack_content(text);
            if (!pack) state.SkipWithError(pack.error().c_str());
            benchmark::DoNotOptimize(pack);
        }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(StrictPackReader)->Unit(benchmark::kMicrosecond);

void NlohmannParse(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : documents()) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMicrosecond);

constexpr int BUNDLE_PACKS = 300;

// A deflated bundle of 300 packs, each a few procedures, commands and context files, made once
// by Python's zipfile.
struct Bundle {
    qir::test::TempDir dir;
    fs::path zip = dir.path() / "bundle.zip";
    Bundle() {
        nlohmann::json entries = nlohmann::json::array();
        for (int i = 0; i < BUNDLE_PACKS; ++i) {
            std::string id = "bundle-" + std::to_string(i);
            nlohmann::ordered_json pack = {{"manifest", nlohmann::ordered_json::parse(manifest_text(i))}, {"index", "# " + id + "\n" + std::string(2000, 'i')}};
            pack["manifest"]["id"] = id;
            pack["procedures"] = nlohmann::ordered_json::array();
            pack["commands"] = nlohmann::ordered_json::array();
            for (int p = 0; p < 3; ++p) {
                pack["procedures"].push_back({{"id", "p" + std::to_string(p)}, {"name", "P" + std::to_string(p)}, {"description", "d"},
                                              {"trigger", "run " + std::to_string(p)},
                                              {"steps", {{{"action", "tool"}, {"tool_name", "read_file"}, {"description", "read"}}}}});
                pack["commands"].push_back({{"trigger", "run " + std::to_string(p)}, {"procedure_id", "p" + std::to_string(p)}, {"description", ""}});
            }
            pack["context_files"] = {{{"filename", "notes.md"}, {"content", std::string(4000, 'n')}}};
            fs::path file = dir.path() / "packs" / (id + ".qirpack");
            qir::test::write_file(file, pack.dump(2));
            entries.push_back({{"name", "packs/" + id + ".qirpack"}, {"method", "deflate"}, {"file", file.string()}});
        }
        qir::test::write_file(dir.path() / "spec.json", nlohmann::json{{"entries", entries}}.dump());
        auto made = qir::test::run_program(
            {"/usr/bin/python3", (qir::test::source_dir() / "tests/packs/make_bundle.py").string(), zip.string(), (dir.path() / "spec.json").string()});
        if (made.status != 0) zip.clear();
    }
};

Bundle& bundle() {
    static Bundle instance;
    return instance;
}

// Each pass imports into an empty store, as 7zz extracts into an empty folder.
void SkillImportBundleZip300(benchmark::State& state) {
    auto& b = bundle();
    if (b.zip.empty()) return state.SkipWithError("the bundle could not be made");
    qir::test::TempDir dir;
    qir::shell::App app{qir::shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    for (auto _ : state) {
        auto imported = qir::skills::import_zip_bundle(app, b.zip);
        if (!imported || imported->size() != BUNDLE_PACKS) return state.SkipWithError("the import failed");
        state.PauseTiming();
        fs::remove_all(dir.path() / "data" / "skill-packs");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BUNDLE_PACKS);
}
BENCHMARK(SkillImportBundleZip300)->Unit(benchmark::kMillisecond);

void SevenZipExtract300(benchmark::State& state) {
    auto& b = bundle();
    if (b.zip.empty()) return state.SkipWithError("the bundle could not be made");
    qir::test::TempDir dir;
    fs::path out = dir.path() / "out";
    for (auto _ : state) {
        auto run = qir::test::run_program({"7zz", "x", "-y", "-bso0", "-bsp0", "-o" + out.string(), b.zip.string()});
        if (run.status != 0) return state.SkipWithError("7zz failed");
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BUNDLE_PACKS);
}
BENCHMARK(SevenZipExtract300)->Unit(benchmark::kMillisecond);

}  // namespace
