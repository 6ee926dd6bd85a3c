#include "tap.hpp"

#include <samplerate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qir::speech {

const char* const NO_AUDIO_MESSAGE =
    "No audio is reaching QIR from the current input device. If you're using a Bluetooth headset, switch the input to the "
    "built-in microphone in the sound server's input settings, then turn voice off and on.";
const char* const NOT_TRANSCRIBING_MESSAGE =
    "QIR can hear you, but the speech recognizer isn't transcribing. Check that the speech-model package "
    "(pocketsphinx-en-us) is installed, then turn voice off and on.";

// Channels averaged to mono, then resampled to 16 kHz by libsamplerate as one continuous stream.
struct Tap::Converter {
    SRC_STATE* state = nullptr;
    double ratio = 1;
    std::vector<float> mono;

    Converter(double rate) : ratio(TARGET_RATE / rate) {
        int error = 0;
        if (rate != TARGET_RATE) state = src_new(SRC_SINC_FASTEST, 1, &error);
    }
    ~Converter() {
        if (state) src_delete(state);
    }
    // An empty result when the conversion fails; the failure is not reported.
    std::vector<float> convert(std::span<const float> interleaved, int channels, double rate) {
        std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
        mono.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) sum += interleaved[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            mono[f] = sum / static_cast<float>(channels);
        }
        if (rate == TARGET_RATE) return mono;
        if (!state) return {};
        std::vector<float> out(static_cast<std::size_t>(std::floor(static_cast<double>(frames) * TARGET_RATE / rate)) + 16);
        SRC_DATA data{};
        data.data_in = mono.data();
        data.input_frames = static_cast<long>(frames);
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size());
        data.src_ratio = ratio;
        data.end_of_input = 0;
        if (src_process(state, &data) != 0) return {};
        out.resize(static_cast<std::size_t>(data.output_frames_gen));
        return out;
    }
};

Tap::Tap(TapOutputs outputs) : m_out(std::move(outputs)) {}
Tap::~Tap() = default;

void Tap::begin(double rate, int channels) {
    std::lock_guard lock(m_convert_lock);
    m_converter = std::make_unique<Converter>(rate);
    m_rate = rate;
    m_channels = std::max(channels, 1);
    m_callbacks = 0;
    m_active = true;
}

void Tap::end() {
    {
        std::lock_guard lock(m_convert_lock);
        m_active = false;
        m_converter.reset();
    }
    std::lock_guard ring(m_ring_lock);
    m_count = 0;
}

void Tap::process(std::span<const float> interleaved) {
    std::lock_guard lock(m_convert_lock);
    if (!m_active || !m_converter) return;
    std::size_t frames = interleaved.size() / static_cast<std::size_t>(m_channels);

    float peak = 0;
    for (float sample : interleaved) peak = std::max(peak, std::fabs(sample));

    if (m_callbacks++ % HEARTBEAT_EVERY == 0 && m_out.log) {
        char line[128];
        std::snprintf(line, sizeof line, "[macos-speech] tap heartbeat #%llu (frames=%zu, peak=%.4f)",
                      static_cast<unsigned long long>(m_callbacks), frames, static_cast<double>(peak));
        m_out.log(line);
    }

    if (peak < SILENCE_PEAK) {
        if (m_silence_count++ >= SILENT_BUFFERS_BEFORE_WARNING && !m_silence_warned.exchange(true) && m_out.error)
            m_out.error(NO_AUDIO_MESSAGE);
    } else {
        m_silence_count = 0;
        m_silence_warned = false;
    }

    if (peak > LOUD_PEAK) {
        if (m_loud_count++ >= LOUD_BUFFERS_BEFORE_WARNING && !m_loud_warned.exchange(true) && m_out.error)
            m_out.error(NOT_TRANSCRIBING_MESSAGE);
    } else {
        std::int32_t count = m_loud_count.load();
        while (count > 0 && !m_loud_count.compare_exchange_weak(count, std::max(count - 2, 0))) {
        }
    }

    std::vector<float> converted = m_converter->convert(interleaved, m_channels, m_rate);
    if (converted.empty()) return;
    append_to_ring(converted);
    if (m_out.converted) m_out.converted(std::move(converted));
}

void Tap::append_to_ring(std::span<const float> samples) {
    std::optional<std::pair<std::string, std::string>> due;
    {
        std::lock_guard lock(m_ring_lock);
        if (m_ring.empty()) m_ring.assign(RING_SAMPLES, 0.0f);
        std::size_t n = samples.size();
        if (n >= RING_SAMPLES) {
            std::copy(samples.end() - static_cast<std::ptrdiff_t>(RING_SAMPLES), samples.end(), m_ring.begin());
            m_count = RING_SAMPLES;
        } else {
            if (m_count + n > RING_SAMPLES) {
                std::size_t keep = RING_SAMPLES - n;
                std::memmove(m_ring.data(), m_ring.data() + (m_count - keep), keep * sizeof(float));
                m_count = keep;
            }
            std::copy(samples.begin(), samples.end(), m_ring.begin() + static_cast<std::ptrdiff_t>(m_count));
            m_count += n;
        }
        if (++m_snapshot_tick % SNAPSHOT_EVERY == 0 && m_count != 0 && m_snapshot_path)
            due.emplace(*m_snapshot_path, snapshot_bytes(std::span<const float>(m_ring.data(), m_count)));
    }
    if (due && m_out.write_snapshot) m_out.write_snapshot(std::move(due->first), std::move(due->second));
}

void Tap::set_snapshot_path(std::optional<std::string> path) {
    std::lock_guard lock(m_ring_lock);
    m_snapshot_path = std::move(path);
}

std::optional<std::pair<std::string, std::string>> Tap::snapshot() const {
    std::lock_guard lock(m_ring_lock);
    if (m_count == 0 || !m_snapshot_path) return std::nullopt;
    return std::pair{*m_snapshot_path, snapshot_bytes(std::span<const float>(m_ring.data(), m_count))};
}

void Tap::rearm_loudness() {
    m_loud_count = 0;
    m_loud_warned = false;
}

std::size_t Tap::ring_count() const {
    std::lock_guard lock(m_ring_lock);
    return m_count;
}

void Transcripts::deliver(std::int64_t generation, const std::string& text, bool final) {
    if (!is_current(generation) || text.empty()) return;
    m_tap.rearm_loudness();
    if (m_deliver) m_deliver(text, final);
}

std::string snapshot_bytes(std::span<const float> samples) {
    std::string bytes(samples.size() * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        auto word = std::bit_cast<std::uint32_t>(samples[i]);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((word >> (8 * b)) & 0xff);
    }
    return bytes;
}

}  // namespace qir::speech
