#pragma once
// The workflow recorder: a recorded demonstration of what the user does (frontmost
// application and window changes, clipboard changes, tool calls) that can become a procedure.
#include "core/locked.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qir::shell {
class App;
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

}  // namespace qir::recorder
