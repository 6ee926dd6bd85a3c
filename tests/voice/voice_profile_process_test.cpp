// Enrollment samples and their playback end to end: the real program (--headless) records from
// a private PulseAudio server whose microphone is a FIFO the test speaks into (48 kHz stereo
// floats), and plays onto its null sink, whose monitor parec listens to.
#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/run_program.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace qir::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string frames_of(const std::vector<float>& interleaved) {
    return std::string(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * sizeof(float));
}

// espeak-ng saying `text`, padded with silence to `seconds`, as 48 kHz stereo floats.
std::string spoken(const fs::path& work, const std::string& text, double seconds) {
    fs::path wav = work / "phrase.wav", raw = work / "phrase.f32";
    if (run_program({"espeak-ng", "-w", wav.string(), text}).status != 0) return {};
    if (run_program({"sox", wav.string(), "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-t", "raw", raw.string(), "pad", "0.2",
                     "10", "trim", "0", std::to_string(seconds)})
            .status != 0)
        return {};
    return read_file(raw);
}

std::vector<std::int16_t> pcm_of(const fs::path& wav) {
    std::string bytes = read_file(wav);
    std::vector<std::int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}

std::string soxi(const char* option, const fs::path& file) {
    auto shown = run_program({"soxi", option, file.string()});
    return shown.output.substr(0, shown.output.find('\n'));
}

class SoundFixture : public ::testing::Test {
protected:
    SoundFixture() : sound(dir / "sound") {}
    void SetUp() override {
        ASSERT_TRUE(sound.ready());
        app = std::make_unique<AppProcess>(dir / "home", std::vector<std::string>{}, std::string{}, Launch{.env = {sound.client_env()}});
        ASSERT_TRUE(app->wait_ready()) << app->output();
        events = std::make_unique<EventStream>(app->port(), app->key());
    }
    void TearDown() override {
        events.reset();
        if (app) {
            app->terminate();
            EXPECT_EQ(app->wait_exit(), 0);
        }
    }
    fs::path samples() const { return app->data_dir() / "voice-profile" / "samples"; }
    std::vector<json> profile_events(std::size_t count) { return events->wait_for("voice-profile-event", count, std::chrono::seconds(40)); }
    std::map<std::string, std::string> pulse() const {
        auto env = sound.client_env();
        return {{env.substr(0, env.find('=')), env.substr(env.find('=') + 1)}};
    }

    TempDir dir;
    SoundServer sound;
    std::unique_ptr<AppProcess> app;
    std::unique_ptr<EventStream> events;
};

TEST_F(SoundFixture, ASampleIsRecordedFromTheMicrophoneAsSixteenBitMono) {
    std::string phrase = spoken(dir.path(), "my voice is my password", 6.0);
    ASSERT_FALSE(phrase.empty());
    auto recorded = app->invoke("voice_record_sample", R"({"duration":5})");
    ASSERT_EQ(recorded.status, 200) << recorded.body;
    std::string id = recorded.json();
    EXPECT_TRUE(std::regex_match(id, std::regex("sample_[0-9]{13}"))) << id;
    auto again = app->invoke("voice_record_sample", R"({"duration":5})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.json(), "Already recording");
    ASSERT_TRUE(sound.play(phrase));

    auto seen = profile_events(3);
    ASSERT_EQ(seen.size(), 3u) << app->output();
    EXPECT_EQ(seen[0], (json{{"type", "status"}, {"text", "recording"}}));
    EXPECT_EQ(seen[1], (json{{"type", "status"}, {"text", "recording_done"}}));
    EXPECT_EQ(seen[2]["type"], "sample_recorded");
    EXPECT_EQ(seen[2]["sample"]["id"], id);
    EXPECT_EQ(seen[2]["sample"]["filename"], id + ".wav");
    EXPECT_EQ(seen[2]["sample"]["duration_secs"], 5.0);
    fs::path file = samples() / (id + ".wav");
    EXPECT_EQ(seen[2]["path"], file.string());
    EXPECT_EQ(soxi("-r", file), "48000");
    EXPECT_EQ(soxi("-c", file), "1");
    EXPECT_EQ(soxi("-b", file), "16");
    EXPECT_LE(std::stoul(soxi("-s", file)), 240000u);
    EXPECT_GT(std::stoul(soxi("-s", file)), 200000u) << "the microphone delivered most of five seconds";
    auto listed = app->invoke("voice_list_samples").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
}

TEST_F(SoundFixture, EachRecordedSampleIsTheMeanOfTheMicrophonesChannels) {
    // Left alternates between 0.5 and -0.5, right stays at 0.1: means of 0.3 and -0.2.
    std::vector<float> pattern;
    for (int frame = 0; frame < 48000 * 2; ++frame) {
        pattern.push_back(frame % 2 ? -0.5f : 0.5f);
        pattern.push_back(0.1f);
    }
    auto recorded = app->invoke("voice_record_sample", R"({"duration":1})");
    ASSERT_EQ(recorded.status, 200);
    ASSERT_TRUE(sound.play(frames_of(pattern)));
    ASSERT_EQ(profile_events(3).size(), 3u) << app->output();
    auto pcm = pcm_of(samples() / (recorded.json().get<std::string>() + ".wav"));
    ASSERT_FALSE(pcm.empty());
    std::set<std::int16_t> values(pcm.begin(), pcm.end());
    // 0.3 and -0.2 as 16-bit samples (times 32767, truncated toward zero).
    EXPECT_EQ(values, (std::set<std::int16_t>{9830, -6553}));
}

TEST_F(SoundFixture, AnIdleMicrophoneGivesNoFile) {
    auto recorded = app->invoke("voice_record_sample", R"({"duration":1})");
    ASSERT_EQ(recorded.status, 200);
    auto seen = profile_events(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (json{{"type", "error"}, {"text", "No audio captured — check microphone permissions"}}));
    EXPECT_FALSE(fs::exists(samples() / (recorded.json().get<std::string>() + ".wav")));
    EXPECT_EQ(app->invoke("voice_record_sample", R"({"duration":61})").json(), "A voice sample can be at most 60 seconds long.");
}

TEST_F(SoundFixture, ASampleIsPlayedInItsOwnFormatOnTheDefaultSink) {
    fs::create_directories(samples());
    fs::path file = samples() / "tone.wav";
    ASSERT_EQ(run_program({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", file.string(), "synth", "2", "sine", "440", "vol", "0.5"}).status, 0);
    // What reaches the sink is heard on its monitor.
    fs::path heard = dir / "heard.f32";
    std::atomic<bool> listening{true};
    std::string sink_inputs;
    std::thread watcher([&] {
        for (int i = 0; i < 600 && listening; ++i) {
            auto listed = sound.pactl("sink-inputs");
            if (!listed.empty()) sink_inputs = listed;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto parec = std::thread([&] {
        run_program({"timeout", "6", "parec", "--device=nowhere.monitor", "--format=float32le", "--rate=44100", "--channels=2",
                     "--file-format=raw", heard.string()},
                    pulse());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // parec is listening
    auto played = app->invoke("voice_play_sample", R"({"sampleId":"tone"})");
    listening = false;
    watcher.join();
    parec.join();
    EXPECT_EQ(played.status, 200) << played.body;
    EXPECT_EQ(played.body, "null");
    EXPECT_NE(sink_inputs.find("float32le 2ch 44100Hz"), std::string::npos) << sink_inputs;
    std::string bytes = read_file(heard);
    std::vector<float> monitor(bytes.size() / 4);
    std::memcpy(monitor.data(), bytes.data(), monitor.size() * 4);
    float peak = 0;
    std::size_t loud = 0;
    for (float s : monitor) {
        peak = std::max(peak, std::fabs(s));
        if (std::fabs(s) > 0.25f) ++loud;
    }
    EXPECT_GT(peak, 0.45f) << monitor.size() << " samples heard";
    EXPECT_GT(loud, 44100u) << "most of the two seconds of tone reached the sink";
}

TEST_F(SoundFixture, PlaybackRefusesWhatIsNoSampleAndTouchesNothingOutside) {
    fs::create_directories(samples());
    { std::ofstream(samples() / "note.wav") << "not audio, a note saved under a sample's name"; }
    EXPECT_EQ(app->invoke("voice_play_sample", R"({"sampleId":"note"})").json(), "Failed to open WAV: no RIFF tag found");
    fs::path outside = app->data_dir() / "voice-profile" / "x.wav";
    ASSERT_EQ(run_program({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", outside.string(), "synth", "0.2", "sine", "300"}).status, 0);
    std::string before = read_file(outside);
    EXPECT_EQ(app->invoke("voice_play_sample", R"({"sampleId":"../x"})").json(), "Sample not found");
    EXPECT_EQ(app->invoke("voice_delete_sample", R"({"sampleId":"../x"})").body, "null");
    EXPECT_EQ(read_file(outside), before);
    EXPECT_EQ(sound.pactl("sink-inputs"), "") << "nothing was played";
}

TEST(SpeechLeftovers, AudioFromEarlierListeningIsGoneAtStartUp) {
    TempDir dir;
    fs::path left = dir / "home" / "data" / "com.torvan.qirdesktop" / "voice-profile" / "last_audio.raw";
    fs::create_directories(left.parent_path());
    { std::ofstream(left, std::ios::binary) << std::string(320000, '\x01'); }
    AppProcess app(dir / "home");
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EXPECT_FALSE(fs::exists(left));
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir::test
