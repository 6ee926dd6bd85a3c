// Live speech input end to end: the real program (--headless) with its speech library,
// listening to a private PulseAudio server whose microphone is a FIFO the test speaks into
// with espeak-ng. The recognizer's final text is compared with what pocketsphinx_continuous
// hears in the snapshot of the same audio (it mishears espeak-ng, so the phrase itself is no
// reference).
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/run_program.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace qir::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_AUDIO =
    "No audio is reaching QIR from the current input device. If you're using a Bluetooth headset, switch the input to the "
    "built-in microphone in the sound server's input settings, then turn voice off and on.";
constexpr const char* NO_SOUND_SERVER =
    "QIR cannot reach the sound server. Start PulseAudio (or pipewire-pulse), then turn voice off and on.";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// espeak-ng saying `text`, then a second of silence, as 48 kHz stereo floats.
std::string spoken(const fs::path& work, const std::string& text) {
    fs::path wav = work / "phrase.wav", raw = work / "phrase.f32";
    if (run_program({"espeak-ng", "-w", wav.string(), text}).status != 0) return {};
    if (run_program({"sox", wav.string(), "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string(), "pad",
                     "0.3", "1.2"})
            .status != 0)
        return {};
    return read_all(raw);
}

std::vector<std::pair<std::string, std::string>> speech_events(EventStream& events) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events.named("native-speech")) out.emplace_back(e["type"], e["text"]);
    return out;
}

// Waits for a "native-speech" event of `type` (and `text`, when given) after the first `after`.
bool wait_speech(EventStream& events, const std::string& type, const std::string& text = "", std::size_t after = 0,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto seen = speech_events(events);
        for (std::size_t i = after; i < seen.size(); ++i)
            if (seen[i].first == type && (text.empty() || seen[i].second == text)) return true;
        auto count = events.named("native-speech").size();
        events.wait_for("native-speech", count + 1, std::chrono::seconds(2));
    }
    return false;
}

TEST(SpeechProcess, ListensRecognizesWarnsOfSilenceAndStops) {
    TempDir dir;
    SoundServer sound(dir / "sound");
    ASSERT_TRUE(sound.ready());
    AppProcess app(dir / "home", {}, {}, Launch{.env = {sound.client_env(), "LANG=en_US.UTF-8"}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EventStream events(app.port(), app.key());

    ASSERT_EQ(app.invoke("speech_start").status, 200);
    ASSERT_TRUE(wait_speech(events, "status", "listening")) << app.output();

    std::string phrase = spoken(dir.path(), "turn on the lights");
    ASSERT_FALSE(phrase.empty());
    std::size_t before = speech_events(events).size();
    ASSERT_TRUE(sound.play(phrase));
    ASSERT_TRUE(wait_speech(events, "final", "", before)) << app.output();
    auto seen = speech_events(events);
    std::string final_text;
    std::size_t final_at = 0;
    bool interim = false;
    for (std::size_t i = before; i < seen.size() && final_text.empty(); ++i) {
        if (seen[i].first == "interim") interim = true;
        if (seen[i].first == "final") final_text = seen[i].second, final_at = i;
    }
    EXPECT_TRUE(interim) << "partial texts come before the final one";

    // The snapshot holds the same audio at 16 kHz: pocketsphinx_continuous hears it alike.
    fs::path snapshot = app.data_dir() / "voice-profile" / "last_audio.raw";
    ASSERT_TRUE(fs::exists(snapshot));
    EXPECT_EQ(fs::status(snapshot).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::path wav = dir / "snapshot.wav";
    ASSERT_EQ(run_program({"sox", "-t", "raw", "-r", "16000", "-e", "floating-point", "-b", "32", "-c", "1", snapshot.string(), "-b", "16",
                           "-e", "signed-integer", "-D", wav.string()})
                  .status,
              0);
    auto heard = run_program({"pocketsphinx_continuous", "-infile", wav.string(), "-logfn", "/dev/null"});
    std::string reference = heard.output.substr(0, heard.output.find('\n'));
    EXPECT_EQ(final_text, reference);

    // Zeros (and the idle FIFO, which the source reads as silence): the warning, once.
    ASSERT_TRUE(sound.play(std::string(48000 * 2 * 4 * 3, '\0')));
    ASSERT_TRUE(wait_speech(events, "error", NO_AUDIO, final_at));
    ASSERT_TRUE(sound.play(std::string(48000 * 2 * 4, '\0')));

    before = speech_events(events).size();
    ASSERT_EQ(app.invoke("speech_stop").status, 200);
    ASSERT_TRUE(wait_speech(events, "status", "stopped", before));
    EXPECT_FALSE(fs::exists(snapshot)) << "no audio of this listening is left for a later speaker check";
    seen = speech_events(events);
    EXPECT_EQ(std::count(seen.begin() + static_cast<std::ptrdiff_t>(final_at), seen.end(),
                         std::pair<std::string, std::string>{"error", NO_AUDIO}),
              1);
    // The server learns of the closed stream on its own time.
    std::string outputs = sound.pactl("source-outputs");
    for (int i = 0; i < 100 && !outputs.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        outputs = sound.pactl("source-outputs");
    }
    EXPECT_EQ(outputs, "") << "the microphone is released";
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

TEST(SpeechProcess, WithoutASoundServerTheStartSucceedsAndAnErrorFollows) {
    TempDir dir;
    SoundServer sound(dir / "sound");
    ASSERT_TRUE(sound.ready());
    sound.stop();
    AppProcess app(dir / "home", {}, {}, Launch{.env = {sound.client_env(), "LANG=en_US.UTF-8"}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EventStream events(app.port(), app.key());
    auto started = app.invoke("speech_start");
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_TRUE(wait_speech(events, "error", NO_SOUND_SERVER));
    EXPECT_EQ(app.invoke("get_speech_capabilities").body, R"({"available":true,"stt":true,"voice_profile":true,"reason":""})");
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir::test
