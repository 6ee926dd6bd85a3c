#pragma once
// What the speech library does with each captured buffer, apart from the capture itself and
// the recognizer: the peak, the heartbeat log, the silence and loudness watches, the
// conversion to 16 kHz mono, the five-second ring and the periodic snapshot. One object per
// process; tests drive it with synthetic buffers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qir::speech {

inline constexpr int TARGET_RATE = 16000;
inline constexpr std::size_t RING_SAMPLES = 80000;  // five seconds at 16 kHz
inline constexpr float SILENCE_PEAK = 0.00001f;
inline constexpr float LOUD_PEAK = 0.05f;
inline constexpr std::int32_t SILENT_BUFFERS_BEFORE_WARNING = 100;
inline constexpr std::int32_t LOUD_BUFFERS_BEFORE_WARNING = 150;
inline constexpr std::int32_t SNAPSHOT_EVERY = 25;
inline constexpr std::int32_t HEARTBEAT_EVERY = 25;

extern const char* const NO_AUDIO_MESSAGE;
extern const char* const NOT_TRANSCRIBING_MESSAGE;

// Where the tap reports; each may be empty.
struct TapOutputs {
    std::function<void(const std::string&)> error;                 // the watches' messages
    std::function<void(const std::string&)> log;                   // heartbeat lines
    std::function<void(std::vector<float>)> converted;             // 16 kHz mono, to the recognizer
    std::function<void(std::string path, std::string bytes)> write_snapshot;  // off the tap thread
};

class Tap {
public:
    explicit Tap(TapOutputs outputs);
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // A new capture at `rate` Hz with `channels` interleaved channels: a fresh converter and
    // heartbeat counter. The ring, the watches and the snapshot tick carry over.
    void begin(double rate, int channels);
    // Ends the capture: no buffer is processed until the next begin, and the ring is emptied.
    void end();
    // One captured buffer of interleaved float frames. Does nothing between end and begin.
    void process(std::span<const float> interleaved);

    void set_snapshot_path(std::optional<std::string> path);
    // The ring as snapshot bytes and the path, both taken under the ring lock; nothing when
    // either is missing.
    std::optional<std::pair<std::string, std::string>> snapshot() const;

    // The recognizer heard words, or its task was reset: the loudness watch starts again.
    void rearm_loudness();

    std::size_t ring_count() const;

private:
    struct Converter;
    void append_to_ring(std::span<const float> samples);

    TapOutputs m_out;
    std::atomic<bool> m_active{false};
    std::mutex m_convert_lock;  // guards the converter and the capture's format; taken before m_ring_lock
    std::unique_ptr<Converter> m_converter;
    double m_rate = 0;
    int m_channels = 0;
    std::uint64_t m_callbacks = 0;

    mutable std::mutex m_ring_lock;  // guards the ring, its count, the snapshot path and the tick
    std::vector<float> m_ring;
    std::size_t m_count = 0;
    std::optional<std::string> m_snapshot_path;
    std::int32_t m_snapshot_tick = 0;

    std::atomic<std::int32_t> m_silence_count{0};
    std::atomic<bool> m_silence_warned{false};
    std::atomic<std::int32_t> m_loud_count{0};
    std::atomic<bool> m_loud_warned{false};
};

// Snapshot bytes of 16 kHz mono samples: IEEE-754 32-bit little-endian floats.
std::string snapshot_bytes(std::span<const float> samples);

// Follows recognition tasks: each start of a task is a new generation, and a result carries
// the generation of the task it belongs to. Results of a replaced task and empty texts are
// dropped; a delivered one re-arms the tap's loudness watch.
class Transcripts {
public:
    using Deliver = std::function<void(const std::string& text, bool final)>;
    Transcripts(Tap& tap, Deliver deliver) : m_tap(tap), m_deliver(std::move(deliver)) {}

    std::int64_t start_task() { return ++m_current; }
    std::int64_t current() const { return m_current.load(); }
    bool is_current(std::int64_t generation) const { return generation == m_current.load(); }
    void deliver(std::int64_t generation, const std::string& text, bool final);

private:
    Tap& m_tap;
    Deliver m_deliver;
    std::atomic<std::int64_t> m_current{0};
};

}  // namespace qir::speech
