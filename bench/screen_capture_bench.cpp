// A capture of a 1920x1200 screen as PNG bytes in memory, against ImageMagick's
// `import -window root png:-` on the same Xvfb screen. The ratio of the two times is the
// figure: how our capture compares with the usual command-line tool.
#include "desktop/platform.hpp"
#include "shell/window_module.hpp"
#include "support/build_paths.hpp"
#include "support/line_peer.hpp"
#include "support/run_program.hpp"
#include "support/xvfb.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

// One server for both benchmarks, with a window drawn on it so the image is not blank.
struct CaptureScreen {
    std::unique_ptr<qir::test::Xvfb> server;
    std::unique_ptr<qir::test::LinePeer> logo;
    CaptureScreen() {
        auto started = qir::test::Xvfb::start("1920x1200x24");
        if (!started) return;
        server = std::move(*started);
        ::setenv("DISPLAY", server->display().c_str(), 1);
        qir::shell::set_module_folder(qir::test::module_folder());
        logo = std::make_unique<qir::test::LinePeer>(std::vector<std::string>{"xlogo", "-geometry", "1200x900+100+100"});
    }
};

CaptureScreen& screen() {
    static CaptureScreen instance;
    return instance;
}

void BM_CaptureScreenInMemory(benchmark::State& state) {
    if (!screen().server) return state.SkipWithError("Xvfb did not start");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto png = qir::platform::capture_screen();
        if (!png) return state.SkipWithError(png.error().c_str());
        bytes = png->size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaptureScreenInMemory)->Unit(benchmark::kMillisecond);

void BM_ImportWindowRoot(benchmark::State& state) {
    if (!screen().server) return state.SkipWithError("Xvfb did not start");
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto run = qir::test::run_program({"import", "-window", "root", "png:-"});
        if (run.status != 0) return state.SkipWithError(run.errors.c_str());
        bytes = run.output.size();
    }
    state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ImportWindowRoot)->Unit(benchmark::kMillisecond);

}  // namespace
