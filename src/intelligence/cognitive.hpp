#pragma once
// The cognitive state engine: estimates every five seconds, from keystroke timing and voice
// features, whether the user is in flow, focused, stressed, fatigued or normal.
#include "core/locked.hpp"
#include "shell/app_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace qir::cognitive {

struct CognitiveReading {
    std::string state = "normal";  // flow, focused, stressed, fatigued or normal
    double confidence = 0;
    double typing_wpm = 0;
    double error_rate = 0;
    double pause_ratio = 0;
    double pitch_variance = 0;
    double speech_rate = 0;
    std::string updated_at;  // RFC 3339, UTC
};

struct KeystrokeSample {
    std::uint64_t at_ms = 0;
    std::uint64_t interval_ms = 0;
    bool is_backspace = false;
};

struct VoiceSample {
    std::uint64_t at_ms = 0;
    float pitch = 0;  // hertz
    float level = 0;  // loudness level
};

inline constexpr std::size_t MAX_KEYSTROKES = 512;

// One per process; each field but the flag has its own lock, never two held together.
// Registered enabled, in state "normal" with confidence 0 and every measure 0.
struct CognitiveStateEngine {
    explicit CognitiveStateEngine(std::string started_at) : current(CognitiveReading{.updated_at = std::move(started_at)}) {}

    Locked<std::string> last_state{"normal"};
    Locked<CognitiveReading> current;
    Locked<std::deque<KeystrokeSample>> keystrokes;  // oldest first, at most 512
    Locked<std::deque<VoiceSample>> voice_samples;   // oldest first

    std::atomic<bool> enabled{true};  // not persisted: every launch starts enabled
};

// Absent before the start-up step registered it.
std::shared_ptr<CognitiveStateEngine> cognitive_state_engine(shell::App& app);

// The current state when the engine is more than half sure of it (confidence above 0.5).
std::optional<std::string> confident_state(CognitiveStateEngine& engine);
// The same for the application's engine; none before the start-up step registered it.
std::optional<std::string> confident_state(shell::App& app);

inline constexpr std::chrono::seconds COGNITIVE_FIRST_DELAY{10};
inline constexpr std::chrono::seconds COGNITIVE_TICK{5};

// One tick: classifies the current cognitive state from the recent samples.
void evaluate(shell::App& app);

// Ticks at a fixed rate: 10 s after the start, then every 5 s on the same grid; a tick that
// ran long skips the grid points it missed instead of firing them in a burst.
rt::Timer spawn_cognitive_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_cognitive_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::cognitive
