// The prompt's skill-pack block for a full turn (5 pinned, 10 always-loaded and 4 found
// packs, each with an overview, commands, three procedures and a context file) beside a
// Python script that only reads the same files and joins their text. The ratio of the two is
// what rendering, fencing and fitting add to reading the folders.
#include "packs/pack_context.hpp"
#include "packs/skills.hpp"

#include "shell/app.hpp"
#include "packs/skills_install.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using qir::pack_context::PackLoadMode;
using qir::pack_context::PackRequest;

struct BlockStore {
    qir::test::TempDir dir;
    qir::shell::App app{qir::shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    std::vector<PackRequest> requests;

    BlockStore() {
        auto add = [&](const std::string& id, PackLoadMode mode) {
            qir::skills::SkillPackContent content;
            content.manifest.id = id;
            content.manifest.name = "Pack " + id;
            content.manifest.description = "Keeps the weekly numbers of " + id + " in one report. With charts and notes.";
            content.manifest.version = "1.0.0";
            content.manifest.required_mcp_servers = {"filesystem"};
            content.manifest.optional_mcp_servers = {"github"};
            content.index = std::string(1500, 'o');
            for (int c = 0; c < 3; ++c) content.commands.push_back({"run " + id + " " + std::to_string(c), "p" + std::to_string(c), "Runs it"});
            for (int p = 0; p < 3; ++p) {
                qir::skills::Procedure procedure{"p" + std::to_string(p), "Procedure", "Does the work", "run", {}, "", ""};
                for (int s = 0; s < 5; ++s) procedure.steps.push_back({"call", "filesystem", "read_file", "{}", "Reads the numbers", std::nullopt});
                content.procedures.push_back(procedure);
            }
            content.context_files = {{"notes.md", std::string(2000, 'c')}};
            (void)qir::skills::write_pack_folder(app, content, id, true);
            requests.push_back({id, mode});
        };
        for (int i = 0; i < 5; ++i) add("pinned-" + std::to_string(i), PackLoadMode::Pinned);
        for (int i = 0; i < 10; ++i) add("always-" + std::to_string(i), PackLoadMode::AlwaysLoaded);
        for (int i = 0; i < 4; ++i) add("found-" + std::to_string(i), PackLoadMode::SearchHit);
    }
};

BlockStore& block_store() {
    static BlockStore instance;
    return instance;
}

void LoadedPacksBlock19(benchmark::State& state) {
    auto& s = block_store();
    for (auto _ : state) {
        std::string block = qir::pack_context::loaded_packs_block(s.app, s.requests);
        if (block.empty() || block.size() > qir::pack_context::BLOCK_BUDGET) state.SkipWithError("the block is wrong");
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(LoadedPacksBlock19)->Unit(benchmark::kMicrosecond);

// The floor: Python reads every file of the same 19 folders and joins the texts; the script
// times its own passes, so the interpreter's start is not counted.
void PythonReadAndJoin19(benchmark::State& state) {
    auto& s = block_store();
    const std::string script = R"(import os, sys, time
root = sys.argv[1]
ids = sys.argv[2:]
def one_pass():
    parts = []
    for pack in ids:
        folder = os.path.join(root, pack)
        for sub in ('', 'procedures', 'context'):
            d = os.path.join(folder, sub)
            for name in sorted(os.listdir(d)):
                path = os.path.join(d, name)
                if os.path.isfile(path):
                    with open(path, encoding='utf-8') as f:
                        parts.append(f.read())
    return ''.join(parts)
one_pass()
start = time.perf_counter()
for _ in range(200):
    one_pass()
print((time.perf_counter() - start) / 200)
)";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script, (s.dir.path() / "data" / "skill-packs").string()};
    for (const PackRequest& r : s.requests) argv.push_back(r.pack_id);
    auto run = qir::test::run_program(argv);
    if (run.status != 0) {
        state.SkipWithError("python failed");
        return;
    }
    double per_pass = std::stod(run.output);
    for (auto _ : state) state.SetIterationTime(per_pass);
}
BENCHMARK(PythonReadAndJoin19)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
