#pragma once
// A double of the sound server's devices for tests that record and play in the test process:
// the default source answers with the frames it is given (in buffers, from a thread of its
// own, as a sound server's client thread would), the default sink keeps what it is asked to
// play, and either may be absent or refuse.
#include "voice/audio_device.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qir::test {

class FakeAudio final : public audio_device::Devices {
public:
    ~FakeAudio() override;

    // ---- what the test sets ----
    std::optional<audio_device::Format> input = audio_device::Format{48000, 2};
    std::optional<audio_device::Format> output = audio_device::Format{48000, 2};
    std::string input_failure;       // default_input fails with this when set
    std::string open_failure;        // open_input / open_output fail with this when set
    std::vector<float> frames;       // recorded on start, interleaved in the input format
    std::size_t buffer_frames = 1024;
    bool then_silence = false;       // after the frames, zeros until the stream goes
    bool output_stalls = false;      // the sink asks for no frames once started (a suspended device)
    std::optional<audio_device::Audio> decoded;  // what decode_mp3 answers; a failure when unset
    std::vector<std::filesystem::path> decoded_files() const;

    // ---- what the streams saw ----
    struct Played {
        audio_device::Format format;
        std::vector<float> samples;
    };
    std::vector<Played> played() const;
    std::vector<audio_device::Format> opened_inputs() const;
    // True once every input stream opened so far has been released.
    bool inputs_released() const;

    Result<std::optional<audio_device::Format>> default_input() override;
    Result<std::optional<audio_device::Format>> default_output() override;
    Result<std::unique_ptr<audio_device::Stream>> open_input(audio_device::Format format, audio_device::OnInput on_input,
                                                             audio_device::OnError on_error) override;
    Result<std::unique_ptr<audio_device::Stream>> open_output(audio_device::Format format, audio_device::OnOutput on_output,
                                                              audio_device::OnError on_error) override;
    Result<audio_device::Audio> decode_mp3(const std::filesystem::path& file) override;

private:
    friend class FakeStream;
    mutable std::mutex m_lock;  // guards everything below
    std::vector<Played> m_played;
    std::vector<audio_device::Format> m_opened_inputs;
    std::vector<std::filesystem::path> m_decoded_files;
    int m_live_inputs = 0;
};

}  // namespace qir::test
