// The entry of qir_bench. The application's log stays off standard output, which carries the
// benchmark report alone, so "--benchmark_format=json" prints a document a tool can read.
#include "core/log.hpp"

#include <benchmark/benchmark.h>

int main(int argc, char** argv) {
    qir::log::configure(qir::log::Config{.file = {}, .to_stdout = false});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
