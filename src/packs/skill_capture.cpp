#include "packs/skill_capture.hpp"

#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

namespace qir::skill_capture {

std::shared_ptr<SkillCaptureState> skill_capture_state(shell::App& app) { return app.state().try_get<SkillCaptureState>(); }

void reset_trace(SkillCaptureState& state, const std::string& conversation_id) {
    state.lock()->insert_or_assign(conversation_id, std::vector<ToolTraceEntry>{});
}

void append_trace(SkillCaptureState& state, const std::string& conversation_id, ToolTraceEntry entry) {
    auto traces = state.lock();
    auto& trace = (*traces)[conversation_id];
    trace.push_back(std::move(entry));
    if (trace.size() > MAX_TRACE) trace.erase(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(trace.size() - MAX_TRACE));
}

void observe_tool_call(shell::App& app, const cloud_llm::ToolCallSeen& seen) {
    auto state = skill_capture_state(app);
    if (!state) return;
    append_trace(*state, std::string(seen.conversation_id),
                 ToolTraceEntry{std::string(seen.source), std::string(seen.tool),
                                seen.input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), seen.succeeded});
}

std::vector<ToolTraceEntry> trace_of(SkillCaptureState& state, const std::string& conversation_id) {
    auto traces = state.lock();
    auto it = traces->find(conversation_id);
    return it == traces->end() ? std::vector<ToolTraceEntry>{} : it->second;
}

}  // namespace qir::skill_capture
