// The capture source of spoken answers, with a double of the sound server's devices: what it
// records, when it ends by itself (by its audio or by its time), and the audio it leaves for
// the speaker check.
#include "voice/stt.hpp"

#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "support/fake_audio.hpp"
#include "support/temp_dir.hpp"
#include "voice/macos_speech.hpp"
#include "voice/speaker_id.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace qir::stt {
namespace {

namespace fs = std::filesystem;

class CaptureSource : public ::testing::Test {
protected:
    CaptureSource() : app(shell::Paths{dir / "data", dir / "logs"}) {
        audio->input = audio_device::Format{44100, 2};  // what the microphone is; the capture asks for 16 kHz mono
        app.state().manage(std::shared_ptr<audio_device::Devices>(audio));
        app.state().manage(state);
    }
    fs::path live_audio() const { return dir / "data" / "voice-profile" / macos_speech::LIVE_AUDIO_FILE; }
    std::vector<float> left_for_the_check() const {
        std::ifstream in(live_audio(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }
    bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    test::TempDir dir;
    shell::App app;
    std::shared_ptr<test::FakeAudio> audio = std::make_shared<test::FakeAudio>();
    std::shared_ptr<SttState> state = std::make_shared<SttState>();
};

TEST_F(CaptureSource, ACaptureEndsByItselfAfterThirtySecondsAndKeepsItsNewestFive) {
    for (int i = 0; i < 31 * 16000; ++i) audio->frames.push_back(static_cast<float>(i % 1000) / 1000.0f);
    state->samples.lock()->assign(7, 1.0f);  // left from an earlier answer
    ASSERT_TRUE(start_capture(app, state));
    ASSERT_TRUE(wait_until([&] { return !state->capturing; })) << "the limit ends the capture";
    ASSERT_TRUE(wait_until([&] { return audio->inputs_released(); })) << "and lets the microphone go";
    stop_capture(*state);  // waits until its audio is kept
    EXPECT_EQ(audio->opened_inputs(), (std::vector<audio_device::Format>{{16000, 1}}));
    auto samples = *state->samples.lock();
    ASSERT_EQ(samples.size(), CAPTURE_LIMIT);
    EXPECT_EQ(samples.front(), 0.0f) << "the buffer was emptied first";
    auto left = left_for_the_check();
    ASSERT_EQ(left.size(), 80000u);
    EXPECT_EQ(std::vector<float>(samples.end() - 80000, samples.end()), left);
}

// The mend for a microphone that stops delivering: its capture never reached the limit of
// samples and kept the microphone open until the next capture. It ends at its time limit.
TEST_F(CaptureSource, AMicrophoneThatFallsSilentIsLetGoAtTheTimeLimit) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    audio->frames.assign(16000, 0.5f);  // a second of audio, then nothing at all
    ASSERT_TRUE(start_capture(app, state));
    ASSERT_TRUE(wait_until([&] { return state->samples.lock()->size() == 16000; }));
    clock->advance(CAPTURE_TIME_LIMIT - std::chrono::seconds(1));
    EXPECT_FALSE(audio->inputs_released()) << "still within its time";
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(wait_until([&] { return audio->inputs_released(); })) << "the time limit lets the microphone go";
    stop_capture(*state);  // returns: the capture's audio is kept
    EXPECT_EQ(left_for_the_check().size(), 16000u);
    rt::set_clock(nullptr);
}

TEST_F(CaptureSource, ATranscriptionEndsTheCaptureAndAStopWaitsForItsAudio) {
    audio->frames.assign(16000, 0.25f);
    audio->then_silence = true;  // the microphone goes on delivering
    ASSERT_TRUE(start_capture(app, state));
    ASSERT_TRUE(wait_until([&] { return state->samples.lock()->size() >= 16000; }));
    state->capturing = false;  // as a transcription does
    ASSERT_TRUE(wait_until([&] { return audio->inputs_released(); })) << "the next buffer ends the capture";
    stop_capture(*state);  // waits until its audio is kept
    EXPECT_GE(left_for_the_check().size(), 16000u);

    // A capture that hears nothing leaves no audio for the check: not even an earlier one's.
    audio->frames.clear();
    audio->then_silence = false;
    ASSERT_TRUE(start_capture(app, state));
    stop_capture(*state);
    EXPECT_FALSE(state->capturing);
    EXPECT_TRUE(audio->inputs_released());
    EXPECT_FALSE(fs::exists(live_audio()));

    audio->input.reset();
    audio->open_failure = "no such source";
    EXPECT_EQ(start_capture(app, state), fail("No microphone found"));
    EXPECT_FALSE(state->capturing);
}

}  // namespace
}  // namespace qir::stt
