#include "workflows/recorder.hpp"

#include "shell/app.hpp"

namespace qir::recorder {

std::shared_ptr<RecorderState> recorder_state(shell::App& app) { return app.state().try_get<RecorderState>(); }

}  // namespace qir::recorder
