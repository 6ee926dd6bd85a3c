#include "workflows/recorder.hpp"

#include "shell/app.hpp"

namespace qir::recorder {

std::shared_ptr<RecorderState> recorder_state(shell::App& app) { return app.state().try_get<RecorderState>(); }

bool record_action(RecorderState& state, RecordedAction action) {
    auto session = state.session.lock();
    if (!*session) return false;
    (*session)->actions.push_back(std::move(action));
    return true;
}

}  // namespace qir::recorder
