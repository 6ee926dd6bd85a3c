#include "packs/skill_capture.hpp"

#include "shell/app.hpp"

namespace qir::skill_capture {

std::shared_ptr<SkillCaptureState> skill_capture_state(shell::App& app) { return app.state().try_get<SkillCaptureState>(); }

void reset_trace(SkillCaptureState& state, const std::string& conversation_id) {
    std::lock_guard guard(state.lock);
    state.traces.insert_or_assign(conversation_id, std::vector<ToolTraceEntry>{});
}

}  // namespace qir::skill_capture
