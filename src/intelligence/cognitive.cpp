#include "intelligence/cognitive.hpp"

#include "core/log.hpp"
#include "core/utc.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::cognitive {
namespace {

using ordered = nlohmann::ordered_json;

constexpr const char* COG_LOG = "qir_desktop_lib::cognitive";
constexpr const char* COG_STARTING = "[cognitive] starting cognitive state engine";
constexpr const char* COG_TRANSITION = "[cognitive] state transition: {} -> {} (confidence: {:.2f})";
constexpr const char* COG_NO_ENGINE = "The cognitive state engine is not running.";
constexpr const char* COG_NO_DATABASE = "The local database is not open.";
constexpr const char* COG_CHANGED_EVENT = "cognitive-state-changed";

constexpr std::size_t COG_MIN_KEYSTROKES = 5;
constexpr std::size_t COG_MIN_VOICED = 10;
constexpr double COG_PAUSE_MS = 2000;
// Every keystroke a backspace: the typing speed of a 500 ms mean interval.
constexpr double COG_ALL_BACKSPACES_MEAN_MS = 500;

rt::WallTime cog_now() { return rt::clock().now(); }

std::uint64_t cog_now_ms() {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(cog_now().time_since_epoch()).count();
    return since > 0 ? static_cast<std::uint64_t>(since) : 0;
}

bool cog_voiced(const VoiceSample& sample) { return sample.pitch > 60 && sample.level > -40; }

// The logged change, stamped with the process clock in the database's own UTC form, so that
// the history's cut-off (from the same clock) compares like with like.
void cog_insert_change(shell::App& app, const CognitiveReading& reading) {
    auto database = db::try_db_state(app);
    if (!database) return;
    auto conn = database->lock();
    auto stmt = db::Statement::prepare(conn,
                                       "INSERT INTO cognitive_state_log (timestamp, state, confidence, typing_wpm, error_rate, pitch_variance, "
                                       "speech_rate) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!stmt) return;
    auto stamp = utc::sqlite_datetime(std::chrono::floor<std::chrono::seconds>(cog_now()));
    if (!stamp) return;
    // A row that cannot be written is skipped: the change was still announced and kept.
    if (!stmt->bind_text(1, *stamp) || !stmt->bind_text(2, reading.state) || !stmt->bind_double(3, reading.confidence) ||
        !stmt->bind_double(4, reading.typing_wpm) || !stmt->bind_double(5, reading.error_rate) ||
        !stmt->bind_double(6, reading.pitch_variance) || !stmt->bind_double(7, reading.speech_rate))
        return;
    (void)stmt->step();  // skipped when it cannot be written, as above
}

}  // namespace

ordered to_json(const CognitiveReading& reading) {
    ordered out;
    out["state"] = reading.state;
    out["confidence"] = reading.confidence;
    out["typing_wpm"] = reading.typing_wpm;
    out["error_rate"] = reading.error_rate;
    out["pause_ratio"] = reading.pause_ratio;
    out["pitch_variance"] = reading.pitch_variance;
    out["speech_rate"] = reading.speech_rate;
    out["updated_at"] = reading.updated_at;
    return out;
}

std::shared_ptr<CognitiveStateEngine> cognitive_state_engine(shell::App& app) {
    return app.state().try_get<CognitiveStateEngine>();
}

CognitiveReading current_reading(CognitiveStateEngine& engine) { return *engine.current.lock(); }

std::optional<CognitiveReading> try_current_reading(CognitiveStateEngine& engine) {
    auto held = engine.current.try_lock();
    if (!held) return std::nullopt;
    return **held;
}

std::optional<CognitiveReading> current_reading(shell::App& app) {
    auto engine = cognitive_state_engine(app);
    if (!engine) return std::nullopt;
    return current_reading(*engine);
}

std::optional<CognitiveReading> try_current_reading(shell::App& app) {
    auto engine = cognitive_state_engine(app);
    if (!engine) return std::nullopt;
    return try_current_reading(*engine);
}

void record_keystroke(CognitiveStateEngine& engine, std::uint64_t interval_ms, bool is_backspace) {
    KeystrokeSample sample{cog_now_ms(), interval_ms, is_backspace};
    auto queue = engine.keystrokes.lock();
    queue->push_back(sample);
    while (queue->size() > MAX_KEYSTROKES) queue->pop_front();
}

Measures measure(const std::deque<KeystrokeSample>& keystrokes, const std::deque<VoiceSample>& voice) {
    Measures m;
    if (keystrokes.size() >= COG_MIN_KEYSTROKES) {
        m.typing = true;
        std::size_t backspaces = 0, typed = 0, pauses = 0;
        double sum = 0;
        for (const KeystrokeSample& k : keystrokes) {
            if (k.is_backspace) {
                ++backspaces;
                continue;
            }
            ++typed;
            const double interval = static_cast<double>(k.interval_ms);
            sum += interval;
            if (interval > COG_PAUSE_MS) ++pauses;
        }
        m.error_rate = static_cast<double>(backspaces) / static_cast<double>(keystrokes.size());
        const double mean = typed ? sum / static_cast<double>(typed) : COG_ALL_BACKSPACES_MEAN_MS;
        m.typing_wpm = mean > 0 ? 60000.0 / (mean * 5.0) : 0;
        m.pause_ratio = typed ? static_cast<double>(pauses) / static_cast<double>(typed) : 0;
    }

    std::size_t voiced = 0;
    double pitch_sum = 0;
    const VoiceSample* first = nullptr;
    const VoiceSample* last = nullptr;
    for (const VoiceSample& v : voice) {
        if (!cog_voiced(v)) continue;
        ++voiced;
        pitch_sum += v.pitch;
        if (!first) first = &v;
        last = &v;
    }
    if (voiced >= COG_MIN_VOICED) {
        m.voice = true;
        const double count = static_cast<double>(voiced);
        const double mean = pitch_sum / count;
        double squares = 0;
        for (const VoiceSample& v : voice)
            if (cog_voiced(v)) squares += (v.pitch - mean) * (v.pitch - mean);
        m.pitch_variance = squares / count;
        const double duration = (static_cast<double>(last->at_ms) - static_cast<double>(first->at_ms)) / 1000.0;
        m.speech_rate = duration > 0 ? count / duration * 0.03 : 0;
    }
    return m;
}

Classification classify(const Measures& m) {
    if (m.typing_wpm > 60 && m.error_rate < 0.05 && m.pause_ratio < 0.1) return {"flow", 0.8};
    if (m.voice && m.speech_rate > 4 && m.pitch_variance > 2000) return {"stressed", 0.65};
    if (!m.voice && m.typing_wpm > 30 && m.error_rate < 0.08 && m.pause_ratio < 0.3) return {"focused", 0.7};
    if (m.pitch_variance > 1500 && m.error_rate > 0.2) return {"stressed", 0.6};
    if (m.typing_wpm < 25 && m.error_rate > 0.15 && m.pause_ratio > 0.4) return {"fatigued", 0.7};
    if (m.typing_wpm < 30 && m.pause_ratio > 0.5) return {"fatigued", 0.55};
    return {"normal", 0.4};
}

void evaluate(shell::App& app) {
    auto engine = cognitive_state_engine(app);
    if (!engine || !engine->enabled.load()) return;
    const rt::WallTime now = cog_now();
    const std::uint64_t now_ms = cog_now_ms();

    std::deque<KeystrokeSample> keystrokes = *engine->keystrokes.lock();
    std::deque<VoiceSample> voice = *engine->voice_samples.lock();
    const Measures m = measure(keystrokes, voice);
    const Classification c = classify(m);
    const CognitiveReading reading{std::string(c.state), c.confidence, m.typing_wpm, m.error_rate, m.pause_ratio,
                                   m.pitch_variance,     m.speech_rate, utc::rfc3339(now)};

    auto current = engine->current.lock();
    auto last_state = engine->last_state.lock();
    *current = reading;
    if (*last_state != reading.state) {
        log::info(COG_LOG, COG_TRANSITION, *last_state, reading.state, reading.confidence);
        *last_state = reading.state;
        app.events().emit_ordered(COG_CHANGED_EVENT, to_json(reading));
        cog_insert_change(app, reading);
    }
    const std::uint64_t cutoff = now_ms > static_cast<std::uint64_t>(KEYSTROKE_WINDOW.count()) ? now_ms - KEYSTROKE_WINDOW.count() : 0;
    auto queue = engine->keystrokes.lock();
    while (!queue->empty() && queue->front().at_ms < cutoff) queue->pop_front();
}

rt::Timer spawn_cognitive_loop(shell::App& app) {
    auto announced = std::make_shared<std::atomic<bool>>(false);
    return spawn_cognitive_loop(app, [announced](shell::App& app) {
        if (!announced->exchange(true)) log::info(COG_LOG, COG_STARTING);
        evaluate(app);
    });
}

rt::Timer spawn_cognitive_loop(shell::App& app, shell::Pass<> pass) {
    auto next_tick = std::make_shared<rt::SteadyTime>(rt::clock().steady_now() + COGNITIVE_FIRST_DELAY);
    return shell::run_loop(app, COGNITIVE_FIRST_DELAY, [pass = std::move(pass), next_tick](shell::App& app) -> rt::Duration {
        pass(app);
        const auto now = rt::clock().steady_now();
        do {
            *next_tick += COGNITIVE_TICK;
        } while (*next_tick <= now);
        return std::chrono::duration_cast<rt::Duration>(*next_tick - now);
    });
}

namespace commands {

Result<nlohmann::json> cognitive_key_event(shell::App& app, const shell::Args& args) {
    auto interval = TRY(args.get<std::uint64_t>("intervalMs"));
    auto backspace = TRY(args.get<bool>("isBackspace"));
    if (auto engine = cognitive_state_engine(app)) record_keystroke(*engine, interval, backspace);
    return nullptr;
}

Result<nlohmann::json> cognitive_set_enabled(shell::App& app, const shell::Args& args) {
    auto enabled = TRY(args.get<bool>("enabled"));
    if (auto engine = cognitive_state_engine(app)) engine->enabled.store(enabled);
    return nullptr;
}

Result<ordered> get_cognitive_state(shell::App& app, const shell::Args&) {
    auto reading = current_reading(app);
    if (!reading) return fail(COG_NO_ENGINE);
    return to_json(*reading);
}

Result<ordered> get_cognitive_history(shell::App& app, const shell::Args& args) {
    auto hours = TRY(args.get<std::uint32_t>("hours"));
    auto database = db::try_db_state(app);
    if (!database) return fail(COG_NO_DATABASE);
    // A cut-off before the year 1 has no text of the stored form, and every row is newer.
    const auto now = std::chrono::floor<std::chrono::seconds>(cog_now());
    const std::string cutoff = utc::sqlite_datetime(now - std::chrono::seconds(std::int64_t{hours} * 3600)).value_or("");
    auto conn = database->lock();
    auto stmt = TRY(db::Statement::prepare(conn,
                                           "SELECT state, confidence, typing_wpm, error_rate, pitch_variance, speech_rate, timestamp FROM "
                                           "cognitive_state_log WHERE timestamp > ?1 ORDER BY timestamp"));
    TRY_VOID(stmt.bind_text(1, cutoff));
    ordered rows = ordered::array();
    while (TRY(stmt.step())) {
        auto state = stmt.column_text(0), timestamp = stmt.column_text(6);
        bool numbers = true;
        for (int column = 1; column <= 5; ++column)
            if (!stmt.column_is_float(column) && !stmt.column_is_integer(column)) numbers = false;
        if (!state || !timestamp || !numbers) continue;
        CognitiveReading reading{*state,
                                 stmt.column_double(1),
                                 stmt.column_double(2),
                                 stmt.column_double(3),
                                 0,
                                 stmt.column_double(4),
                                 stmt.column_double(5),
                                 *timestamp};
        rows.push_back(to_json(reading));
    }
    return rows;
}

}  // namespace commands

}  // namespace qir::cognitive
