#include "workflows/recorder.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "desktop/platform.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace qir::recorder {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view LOG_TARGET = "qir_desktop_lib::recorder";
constexpr std::chrono::milliseconds TICK{500};

Observation desktop_observation() {
    platform::AppWindow window = platform::frontmost_app_window();
    // Every half second while recording: a huge clipboard costs a tick no more than its start.
    auto clipboard = platform::clipboard_head(OBSERVED_CLIPBOARD_BYTES);
    if (!clipboard) return {std::move(window.name), std::move(window.title), {}};
    return {std::move(window.name), std::move(window.title), std::move(clipboard->text), clipboard->bytes};
}

std::atomic<Observer> g_observer{desktop_observation};

std::string dump_sorted(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Each tick is due TICK after the previous one began (the first, TICK after the start), read
// from the clock before the tick's work: a clock that moves while this thread is still on its
// way to the wait must not push the next tick back.
// A tick holds the App while it runs and the wait between ticks holds nothing, so an App that
// ends between two ticks ends the loop at the next.
void capture_loop(shell::App& app, const std::shared_ptr<shell::AppLife>& life, std::shared_ptr<RecorderState> state, rt::SteadyTime next,
                  std::stop_token stop) {
    CaptureMemory memory;
    while (true) {
        if (!rt::sleep_until(next, stop)) {
            log::info(LOG_TARGET, "[recorder] Capture loop stopped");
            return;
        }
        next = rt::clock().steady_now() + TICK;
        auto hold = life->hold();
        if (!hold) return;
        if (!*state->recording.lock()) return;
        Observation seen = g_observer.load()();
        auto actions = tick_actions(memory, seen, rt::now_text());
        if (actions.empty()) continue;
        auto session = state->session.lock();
        if (!*session) continue;  // the tick's actions have nowhere to go
        for (RecordedAction& action : actions) {
            (*session)->actions.push_back(std::move(action));
            app.events().emit_ordered("recorder-action", ordered_json{{"action", action_json((*session)->actions.back())},
                                                                      {"total_actions", (*session)->actions.size()}});
        }
    }
}

}  // namespace

std::shared_ptr<RecorderState> recorder_state(shell::App& app) { return app.state().try_get<RecorderState>(); }

bool record_action(RecorderState& state, RecordedAction action) {
    auto session = state.session.lock();
    if (!*session) return false;
    (*session)->actions.push_back(std::move(action));
    return true;
}

ordered_json action_json(const RecordedAction& a) {
    ordered_json details = json_depth::parse(a.details_json);
    if (details.is_discarded()) details = nullptr;
    return ordered_json{{"timestamp", a.timestamp}, {"action_type", a.action_type}, {"app_name", a.app_name},
                        {"window_title", a.window_title}, {"details", std::move(details)}};
}

ordered_json session_json(const RecordingSession& s) {
    ordered_json actions = ordered_json::array();
    for (const auto& a : s.actions) actions.push_back(action_json(a));
    return ordered_json{{"id", s.session_id},
                        {"name", s.name},
                        {"started_at", s.started_at},
                        {"ended_at", s.ended_at ? ordered_json(*s.ended_at) : ordered_json()},
                        {"actions", std::move(actions)}};
}

std::vector<RecordedAction> tick_actions(CaptureMemory& memory, const Observation& seen, const std::string& timestamp) {
    std::vector<RecordedAction> out;
    if (!seen.app_name.empty() && seen.app_name != memory.last_app) {
        json details{{"from", memory.last_app}, {"to", seen.app_name}};
        out.push_back({timestamp, "app_switch", seen.app_name, seen.window_title, dump_sorted(details)});
        memory.last_app = seen.app_name;
    }
    const std::uint64_t length = seen.clipboard_bytes.value_or(seen.clipboard.size());
    if (!seen.clipboard.empty() && (seen.clipboard != memory.last_clipboard || length != memory.last_clipboard_bytes)) {
        json details{{"content_length", length},
                     {"content_preview", unicode::lossy_utf8(unicode::first_chars(seen.clipboard, CLIPBOARD_PREVIEW_CHARS))}};
        out.push_back({timestamp, "clipboard_change", seen.app_name, seen.window_title, dump_sorted(details)});
        memory.last_clipboard = seen.clipboard;
        memory.last_clipboard_bytes = length;
    }
    return out;
}

void set_observer(Observer observer) { g_observer = observer ? observer : desktop_observation; }

Result<json> recorder_start(shell::App& app, const shell::Args& args) {
    auto name = TRY(args.text("name"));
    auto state = recorder_state(app);
    if (!state) return fail(std::string("The recorder is not available yet."));
    std::string id;
    {
        auto recording = state->recording.lock();
        if (*recording) return fail(std::string("Already recording"));
        auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
        id = fmt::format("rec-{}", millis);
        *recording = true;
    }
    *state->session.lock() = RecordingSession{id, name, rt::now_text(), std::nullopt, {}};
    std::stop_source stop;
    {
        auto held = state->stop.lock();
        if (*held) (*held)->request_stop();  // a loop left from before ends with its signal
        *held = stop;
    }
    app.emit("recorder-status", json{{"recording", true}, {"session_id", id}});
    const rt::SteadyTime first_tick = rt::clock().steady_now() + TICK;
    rt::spawn([&app, life = app.life(), state, first_tick, token = stop.get_token()] { capture_loop(app, life, state, first_tick, token); });
    log::info(LOG_TARGET, "[recorder] Started recording: {}", id);
    return id;
}

Result<ordered_json> recorder_stop(shell::App& app, const shell::Args&) {
    auto state = recorder_state(app);
    if (!state) return fail(std::string("Not recording"));
    {
        auto recording = state->recording.lock();
        if (!*recording) return fail(std::string("Not recording"));
    }
    {
        auto held = state->stop.lock();
        if (*held) (*held)->request_stop();
        held->reset();
    }
    *state->recording.lock() = false;
    std::optional<RecordingSession> session = std::exchange(*state->session.lock(), std::nullopt);
    if (!session) return fail(std::string("No active session"));
    session->ended_at = rt::now_text();
    app.emit("recorder-status", json{{"action_count", session->actions.size()}, {"recording", false}, {"session_id", session->session_id}});
    log::info(LOG_TARGET, "[recorder] Stopped recording: {} ({} actions)", session->session_id, session->actions.size());
    return session_json(*session);
}

}  // namespace qir::recorder
