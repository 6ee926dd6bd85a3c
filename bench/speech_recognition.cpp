// Live speech recognition's cost: 10 minutes of 48 kHz stereo speech (espeak-ng, repeated)
// through the speech library's conversion and recognizer, beside pocketsphinx_continuous on
// the same speech at 16 kHz, and the ratio of the two wall times. A plain program: it prints
// the figures.
#include "recognizer.hpp"
#include "tap.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* TEXT =
    "Please turn on the kitchen lights and open the calendar for tomorrow morning. "
    "Then read me the last three messages from the project channel, and remind me to call the office at four.";

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Processor seconds used so far by this process, or by its finished children.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main() {
    fs::path work = fs::temp_directory_path() / ("qir-speech-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::string w = work.string();
    // One spoken paragraph with a pause, repeated to 10 minutes.
    if (!run("espeak-ng -w " + w + "/one.wav \"" + std::string(TEXT) + "\"") ||
        !run("sox " + w + "/one.wav " + w + "/pause.wav pad 0 1.5") ||
        !run("sox " + w + "/pause.wav -r 48000 -c 2 -e floating-point -b 32 " + w + "/long.wav repeat 300 trim 0 600") ||
        !run("sox " + w + "/long.wav -t raw " + w + "/long.f32") ||
        !run("sox " + w + "/long.wav -r 16000 -c 1 -b 16 -e signed-integer -D " + w + "/long16.wav")) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }
    std::string bytes = read_all(work / "long.f32");
    std::vector<float> frames(bytes.size() / sizeof(float));
    std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(float));
    double seconds = static_cast<double>(frames.size()) / (48000.0 * 2);

    auto model = qir::speech::find_model("en_US.UTF-8", "/usr/share/pocketsphinx/model");
    auto recognizer = model ? qir::speech::Recognizer::create(*model) : nullptr;
    if (!recognizer) {
        std::fprintf(stderr, "pocketsphinx-en-us is needed\n");
        return 1;
    }
    int utterances = 0;
    qir::speech::Tap tap(qir::speech::TapOutputs{.error = nullptr,
                                                  .log = nullptr,
                                                  .converted =
                                                      [&](std::vector<float> samples) {
                                                          auto heard = recognizer->feed(samples);
                                                          if (heard.final) {
                                                              ++utterances;
                                                              recognizer->start_task();
                                                          }
                                                      },
                                                  .write_snapshot = nullptr});
    double cpu_before = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    tap.begin(48000, 2);
    recognizer->start_task();
    for (std::size_t at = 0; at + 2048 <= frames.size(); at += 2048) tap.process(std::span<const float>(frames.data() + at, 2048));
    double ours = std::chrono::duration<double>(Clock::now() - start).count();
    double ours_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;

    double children_before = cpu_seconds(RUSAGE_CHILDREN);
    start = Clock::now();
    run("pocketsphinx_continuous -infile " + w + "/long16.wav -logfn /dev/null > " + w + "/reference.txt");
    double reference = std::chrono::duration<double>(Clock::now() - start).count();
    double reference_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;

    std::printf("speech: %.0f s of 48 kHz stereo, %d utterances\n", seconds, utterances);
    std::printf("conversion and recognizer: %.1f s (%.1fx real time)\n", ours, seconds / ours);
    std::printf("pocketsphinx_continuous at 16 kHz: %.1f s\n", reference);
    std::printf("ratio: %.2f\n", ours / reference);
    // On a loaded machine the wall times follow the load; the processor time each side used does not.
    std::printf("processor time: %.1f s against %.1f s, ratio %.2f\n", ours_cpu, reference_cpu, ours_cpu / reference_cpu);
    fs::remove_all(work);
    return 0;
}
