#pragma once
// The cognitive state engine: estimates every five seconds, from keystroke timing and voice
// features, whether the user is in flow, focused, stressed, fatigued or normal. The latest
// estimate is the current reading; each change of state is announced and logged.
//
// The engine knows no thresholds: each reader (the approval card, the system prompt, the rewind
// snapshots) takes a copy of the reading and applies its own.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class Args;
}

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
// The eight keys in their declared order.
nlohmann::ordered_json to_json(const CognitiveReading& reading);

struct KeystrokeSample {
    std::uint64_t at_ms = 0;  // when the report arrived, ms since the Unix epoch
    std::uint64_t interval_ms = 0;
    bool is_backspace = false;
};

// Nothing in this system produces voice samples yet; a producer appends them under their lock
// and bounds the queue itself (the engine never trims it).
struct VoiceSample {
    std::uint64_t at_ms = 0;
    float pitch = 0;  // hertz
    float level = 0;  // loudness; -40 is the silence threshold
};

inline constexpr std::size_t MAX_KEYSTROKES = 512;
// Keystrokes older than this at an evaluation are dropped.
inline constexpr std::chrono::milliseconds KEYSTROKE_WINDOW{60000};

// One per process. Each field but the flag has its own lock; an evaluation holds `current`,
// `last_state` and `keystrokes` together (taken in that order), and nobody else takes two.
// Registered enabled, in state "normal" with confidence 0 and every measure 0.
struct CognitiveStateEngine {
    explicit CognitiveStateEngine(std::string started_at) : current(CognitiveReading{.updated_at = std::move(started_at)}) {}

    Locked<std::string> last_state{"normal"};  // the state of the last logged change
    Locked<CognitiveReading> current;
    Locked<std::deque<KeystrokeSample>> keystrokes;  // oldest first, at most 512
    Locked<std::deque<VoiceSample>> voice_samples;   // oldest first

    std::atomic<bool> enabled{true};  // not persisted: every launch starts enabled
};

// Absent before the start-up step registered it.
std::shared_ptr<CognitiveStateEngine> cognitive_state_engine(shell::App& app);

// The one reader of the current reading: a copy, waiting for the lock.
CognitiveReading current_reading(CognitiveStateEngine& engine);
// The same without waiting: none while someone holds the reading.
std::optional<CognitiveReading> try_current_reading(CognitiveStateEngine& engine);
// The application's engine; none before the start-up step registered it (or, for the second,
// while the reading is held).
std::optional<CognitiveReading> current_reading(shell::App& app);
std::optional<CognitiveReading> try_current_reading(shell::App& app);

// Appends one keystroke report stamped with the process clock, dropping the oldest past 512.
// Recorded whether or not the engine is enabled.
void record_keystroke(CognitiveStateEngine& engine, std::uint64_t interval_ms, bool is_backspace);

// What one evaluation measured.
struct Measures {
    bool typing = false;  // at least five keystrokes
    bool voice = false;   // at least ten voiced samples
    double typing_wpm = 0;
    double error_rate = 0;
    double pause_ratio = 0;
    double pitch_variance = 0;
    double speech_rate = 0;
};
Measures measure(const std::deque<KeystrokeSample>& keystrokes, const std::deque<VoiceSample>& voice);

struct Classification {
    std::string_view state;
    double confidence = 0;
};
// The first of the seven rules that holds.
Classification classify(const Measures& measures);

inline constexpr std::chrono::seconds COGNITIVE_FIRST_DELAY{10};
inline constexpr std::chrono::seconds COGNITIVE_TICK{5};

// One tick while the engine is registered and enabled: measure, classify, replace the current
// reading, announce and log a change of state, drop keystrokes older than a minute.
void evaluate(shell::App& app);

// Ticks at a fixed rate: 10 s after the start, then every 5 s on the same grid; a tick that
// ran long skips the grid points it missed instead of firing them in a burst.
rt::Timer spawn_cognitive_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_cognitive_loop(shell::App& app, shell::Pass<> pass);

// Front-end commands.
// {intervalMs, isBackspace}: one keystroke report.
Result<nlohmann::json> cognitive_key_event(shell::App& app, const shell::Args& args);
// {enabled}
Result<nlohmann::json> cognitive_set_enabled(shell::App& app, const shell::Args& args);
// The current reading.
Result<nlohmann::ordered_json> get_cognitive_state(shell::App& app, const shell::Args& args);
// {hours}: the logged changes newer than now minus `hours` hours, oldest first; every row
// when that reaches before the year 1.
Result<nlohmann::ordered_json> get_cognitive_history(shell::App& app, const shell::Args& args);

}  // namespace qir::cognitive
