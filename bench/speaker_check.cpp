// A live speaker check's own work, the model run aside: the speech library writes its snapshot
// of the last five seconds (80,000 samples of espeak-ng speech at 16 kHz), the check reads it
// back and trims it to its speech. Beside numpy reading the same file and trimming it the same
// way (tests/voice/trim_oracle.py), and the ratio. A plain program: it prints the figures.
//
// Usage: qir_speaker_check_bench [rounds] (default 300).
#include "core/log.hpp"
#include "shell/app.hpp"
#include "support/build_paths.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "tap.hpp"
#include "voice/macos_speech.hpp"
#include "voice/speaker_id.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// As the speech library writes its snapshot: in place over the old content, then cut to
// length, 0600.
void write_snapshot(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    (void)::ftruncate(fd, static_cast<off_t>(done));  // a write cut short leaves only what was written
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    qir::test::TempDir dir;
    fs::path wav = dir / "speech.wav", raw = dir / "speech.f32";
    if (qir::test::run_program({"espeak-ng", "-w", wav.string(), "please read me the three newest messages from the project channel"}).status != 0 ||
        qir::test::run_program({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string(), "pad", "0.4",
                                "5", "trim", "0", "5"})
                .status != 0) {
        std::fprintf(stderr, "espeak-ng and sox are needed\n");
        return 1;
    }
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> speech(bytes.size() / 4);
    std::memcpy(speech.data(), bytes.data(), speech.size() * 4);

    // The library's ring holds the five seconds; the check finds a voiceprint and no model, so it
    // stops after the trimming (and says so in the log, which goes nowhere here).
    qir::log::configure({.file = {}, .max_file_bytes = 0, .to_stdout = false});
    qir::speech::Tap tap(qir::speech::TapOutputs{});
    tap.begin(16000, 1);
    for (std::size_t at = 0; at + 1024 <= speech.size(); at += 1024) tap.process(std::span<const float>(speech.data() + at, 1024));
    fs::path data = dir / "data";
    fs::create_directories(data / "voice-profile");
    std::string snapshot_path = (data / "voice-profile" / qir::macos_speech::LIVE_AUDIO_FILE).string();
    tap.set_snapshot_path(snapshot_path);
    qir::shell::App app(qir::shell::Paths{data, dir / "logs"});
    app.state().manage(std::make_shared<qir::speaker_id::SpeakerIdState>(nullptr, std::vector<float>(192, 0.1f)));
    std::size_t samples = 0, kept = 0;
    Clock::duration writing{}, checking{};
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        auto taken = tap.snapshot();
        write_snapshot(taken->first, taken->second);
        samples = taken->second.size() / 4;
        auto written = Clock::now();
        auto outcome = qir::speaker_id::embed_last_audio(app);
        checking += Clock::now() - written;
        writing += written - start;
        if (outcome.kind != qir::speaker_id::LiveEmbedding::Kind::ModelNotLoaded) {
            std::fprintf(stderr, "the check did not reach the model\n");
            return 1;
        }
    }
    double write_part = std::chrono::duration<double>(writing).count() / rounds;
    double check_part = std::chrono::duration<double>(checking).count() / rounds;
    double ours = write_part + check_part;
    kept = qir::speaker_id::speech_segments(speech, 16000).size();

    const std::string script = fmt::format(
        "import sys, time\nsys.path.insert(0, '{}')\nimport numpy as np, trim_oracle\n"
        "t = time.perf_counter()\n"
        "for _ in range({}):\n    kept = trim_oracle.speech_segments(np.fromfile(sys.argv[1], dtype='<f4'), 16000)\n"
        "print((time.perf_counter() - t) / {}, kept.size)\n",
        (qir::test::source_dir() / "tests" / "voice").string(), rounds, rounds);
    auto python = qir::test::run_program({"/usr/bin/python3", "-c", script, snapshot_path});
    double numpy = 0;
    std::size_t numpy_kept = 0;
    if (python.status != 0 || std::sscanf(python.output.c_str(), "%lf %zu", &numpy, &numpy_kept) != 2) {
        std::fprintf(stderr, "python3-numpy is needed: %s\n", python.errors.c_str());
        return 1;
    }
    std::printf("snapshot: %zu samples, %zu kept as speech (numpy keeps %zu)\n", samples, kept, numpy_kept);
    std::printf("write, read and trim: %.3f ms a check (the snapshot written %.3f ms, read and trimmed %.3f ms)\n", ours * 1e3, write_part * 1e3,
                check_part * 1e3);
    std::printf("numpy read and trim: %.3f ms\n", numpy * 1e3);
    std::printf("ratio: %.2f\n", ours / numpy);
    return 0;
}
