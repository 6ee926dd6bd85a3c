#include "conversation/tool_trace.hpp"

#include "packs/skill_capture.hpp"

namespace qir::tool_trace {

void reset_tool_trace(shell::App& app, const std::string& conversation_id) {
    auto state = skill_capture::skill_capture_state(app);
    if (state) skill_capture::reset_trace(*state, conversation_id);
}

}  // namespace qir::tool_trace
