// Playback through a double of the sound server's devices when the sink stops asking for
// frames (a suspended device): the call ends after the audio's own length and its grace.
#include "voice/audio_device.hpp"

#include "rt/runtime.hpp"
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

#include <future>

namespace qir::audio_device {
namespace {

TEST(AudioPlayback, ASinkThatTakesNothingFailsAfterTheAudiosLengthAndItsGrace) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    test::FakeAudio devices;
    devices.output = Format{24000, 1};
    devices.output_stalls = true;
    const Audio speech{{24000, 1}, std::vector<float>(48000, 0.25f)};  // two seconds
    const auto length_and_grace = std::chrono::seconds(2) + PLAYBACK_GRACE;

    auto playing = std::async(std::launch::async, [&] { return play(devices, speech, "qir_desktop_lib::test"); });
    std::chrono::milliseconds moved{0};
    while (playing.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && moved < 2 * length_and_grace) {
        clock->advance(std::chrono::milliseconds(50));
        moved += std::chrono::milliseconds(50);
    }
    ASSERT_EQ(playing.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call outlived twice its limit";
    EXPECT_GE(moved, length_and_grace) << "not before the audio could have been heard";
    auto played = playing.get();
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error(), PLAYBACK_STALLED);
    rt::set_clock(nullptr);
}

}  // namespace
}  // namespace qir::audio_device
