#include "conversation/tool_trace.hpp"

#include "packs/skill_capture.hpp"

namespace qir::app {

void reset_tool_trace(shell::App& app, const std::string& conversation_id) {
    auto state = skill_capture::skill_capture_state(app);
    if (!state) return;
    std::lock_guard guard(state->lock);
    state->traces.insert_or_assign(conversation_id, std::vector<skill_capture::ToolTraceEntry>{});
}

}  // namespace qir::app
