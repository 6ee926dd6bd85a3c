#include "support/fake_audio.hpp"

#include <atomic>

namespace qir::test {

using audio_device::Format;

class FakeStream final : public audio_device::Stream {
public:
    FakeStream(FakeAudio& owner, bool input, Format format, audio_device::OnInput on_input, audio_device::OnOutput on_output)
        : m_owner(owner), m_input(input), m_format(format), m_on_input(std::move(on_input)), m_on_output(std::move(on_output)) {}
    ~FakeStream() override {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard hold(m_owner.m_lock);
        if (m_input) --m_owner.m_live_inputs;
        else m_owner.m_played.push_back(FakeAudio::Played{m_format, std::move(m_heard)});
    }
    Result<void> start() override {
        m_thread = std::thread([this] { m_input ? record() : play(); });
        return {};
    }

private:
    void record() {
        std::size_t step = m_owner.buffer_frames * m_format.channels;
        const auto& frames = m_owner.frames;
        for (std::size_t at = 0; at < frames.size() && !m_stop; at += step)
            m_on_input(std::span<const float>(frames.data() + at, std::min(step, frames.size() - at)));
        std::vector<float> zeros(step, 0.0f);
        while (m_owner.then_silence && !m_stop) {
            m_on_input(zeros);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void play() {
        std::vector<float> buffer(m_owner.buffer_frames * m_format.channels);
        while (!m_stop) {
            if (!m_owner.output_stalls) {
                m_on_output(buffer);
                m_heard.insert(m_heard.end(), buffer.begin(), buffer.end());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    FakeAudio& m_owner;
    bool m_input;
    Format m_format;
    audio_device::OnInput m_on_input;
    audio_device::OnOutput m_on_output;
    std::vector<float> m_heard;  // the output thread's, until it is joined
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

FakeAudio::~FakeAudio() = default;

std::vector<FakeAudio::Played> FakeAudio::played() const {
    std::lock_guard hold(m_lock);
    return m_played;
}

std::vector<Format> FakeAudio::opened_inputs() const {
    std::lock_guard hold(m_lock);
    return m_opened_inputs;
}

bool FakeAudio::inputs_released() const {
    std::lock_guard hold(m_lock);
    return m_live_inputs == 0;
}

Result<std::optional<Format>> FakeAudio::default_input() {
    if (!input_failure.empty()) return fail(input_failure);
    return input;
}

Result<std::optional<Format>> FakeAudio::default_output() { return output; }

Result<std::unique_ptr<audio_device::Stream>> FakeAudio::open_input(Format format, audio_device::OnInput on_input, audio_device::OnError) {
    if (!open_failure.empty()) return fail(open_failure);
    std::lock_guard hold(m_lock);
    m_opened_inputs.push_back(format);
    ++m_live_inputs;
    return std::unique_ptr<audio_device::Stream>(std::make_unique<FakeStream>(*this, true, format, std::move(on_input), nullptr));
}

Result<std::unique_ptr<audio_device::Stream>> FakeAudio::open_output(Format format, audio_device::OnOutput on_output, audio_device::OnError) {
    if (!open_failure.empty()) return fail(open_failure);
    return std::unique_ptr<audio_device::Stream>(std::make_unique<FakeStream>(*this, false, format, nullptr, std::move(on_output)));
}

Result<audio_device::Audio> FakeAudio::decode_mp3(const std::filesystem::path& file) {
    {
        std::lock_guard hold(m_lock);
        m_decoded_files.push_back(file);
    }
    if (!decoded) return fail("the test's devices decode no MP3 (" + file.string() + ")");
    return *decoded;
}

std::vector<std::filesystem::path> FakeAudio::decoded_files() const {
    std::lock_guard hold(m_lock);
    return m_decoded_files;
}

}  // namespace qir::test
