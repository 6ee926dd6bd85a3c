#pragma once
// The workflow recorder: a recorded demonstration of what the user does (frontmost
// application and window changes, clipboard changes, tool calls) that can become a procedure.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "packs/skills.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::recorder {

struct RecordedAction {
    std::string timestamp;  // RFC 3339, UTC
    std::string action_type;
    std::string app_name;
    std::string window_title;
    std::string details_json;  // any JSON value as compact text
};

struct RecordingSession {
    std::string session_id;  // "rec-<n>"
    std::string name;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::vector<RecordedAction> actions;
};

// Registered with no session, not recording and no capture loop. Each member has its own
// lock; no two are ever held together.
struct RecorderState {
    Locked<std::optional<RecordingSession>> session;
    Locked<bool> recording{false};
    Locked<std::optional<std::stop_source>> stop;  // ends the running capture loop
};

// Absent before the start-up step registered it.
std::shared_ptr<RecorderState> recorder_state(shell::App& app);

// Appends the action to the session being recorded; false when there is none.
bool record_action(RecorderState& state, RecordedAction action);

inline constexpr std::size_t CLIPBOARD_PREVIEW_CHARS = 200;

// The JSON forms, fields in declaration order (`details` as its JSON value).
nlohmann::ordered_json action_json(const RecordedAction& action);
nlohmann::ordered_json session_json(const RecordingSession& session);

// A tick reads this much of the clipboard, and the length of all of it.
inline constexpr std::size_t OBSERVED_CLIPBOARD_BYTES = 64 * 1024;

// What one capture tick saw.
struct Observation {
    std::string app_name;
    std::string window_title;
    std::string clipboard;
    // The whole clipboard's length when `clipboard` holds only its start.
    std::optional<std::uint64_t> clipboard_bytes = {};
};
// What the capture loop remembers between ticks: the last recorded name and clipboard (its
// start and its length).
struct CaptureMemory {
    std::string last_app;
    std::string last_clipboard;
    std::uint64_t last_clipboard_bytes = 0;
};
// The actions one tick records (an app switch before a clipboard change), all stamped
// `timestamp`; the memory moves only when an action is recorded.
std::vector<RecordedAction> tick_actions(CaptureMemory& memory, const Observation& seen, const std::string& timestamp);

// Where a tick's observation comes from; the desktop probes unless a test installs another.
using Observer = Observation (*)();
void set_observer(Observer observer);

// ---- a recording made into a procedure and a pack ----

// Bodies of "recorder_start" {name} and "recorder_stop".
Result<nlohmann::json> recorder_start(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> recorder_stop(shell::App& app, const shell::Args& args);

}  // namespace qir::recorder
