// Error lines per second through the logger with the telemetry hook (masking and buffering
// each line) beside the same logger without the hook, and the ratio. The lines go to a log
// file in a temporary folder; the clock stands still, so no upload runs while timing.
//
// Usage: qir_telemetry_log_bench [lines] (default 200000).
#include "account/telemetry.hpp"
#include "core/log.hpp"
#include "rt/runtime.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double lines_per_second(long lines) {
    const auto start = Clock::now();
    for (long i = 0; i < lines; ++i)
        qir::log::error("qir_desktop_lib::webhooks", "[webhooks] delivery {} to https://hooks.example/abc failed: status 502, refresh_token=abc{}def", i, i);
    const std::chrono::duration<double> took = Clock::now() - start;
    return static_cast<double>(lines) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("qir-telemetry-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    // Big enough that the file never rolls over while timing.
    qir::log::configure({.file = folder / "bench.log", .max_file_bytes = 1ull << 40, .to_stdout = false});
    qir::rt::set_clock(std::make_shared<qir::rt::ManualClock>());

    qir::log::set_telemetry_hook(nullptr);
    lines_per_second(lines / 10);  // warm-up
    const double plain = lines_per_second(lines);
    qir::telemetry::install_log_hook();
    lines_per_second(lines / 10);
    const double hooked = lines_per_second(lines);
    qir::log::set_telemetry_hook(nullptr);

    std::printf("logger alone:            %.0f error lines/s\n", plain);
    std::printf("with hook and masking:   %.0f error lines/s\n", hooked);
    std::printf("ratio (hooked / alone):  %.2f\n", hooked / plain);
    std::filesystem::remove_all(folder);
    return 0;
}
