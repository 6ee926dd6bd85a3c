#pragma once
// The tool calls of each conversation's current turn, from which a learned skill is proposed.
#include "core/locked.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::cloud_llm {
struct ToolCallSeen;
}

namespace qir::skill_capture {

struct ToolTraceEntry {
    std::string source;  // "internal" for a built-in tool, "mcp" for an MCP server's tool
    std::string tool_name;
    std::string input_json;  // the call's input as compact JSON text
    bool succeeded = false;
};

// The newest 50 calls of a conversation's turn are kept.
inline constexpr std::size_t MAX_TRACE = 50;

using Traces = std::map<std::string, std::vector<ToolTraceEntry>>;  // conversation id -> calls, oldest first
// Registered empty by the start-up step.
struct SkillCaptureState : Locked<Traces> {};

// Absent before the start-up step registered it.
std::shared_ptr<SkillCaptureState> skill_capture_state(shell::App& app);

// Replaces the conversation's recorded calls with an empty list.
void reset_trace(SkillCaptureState& state, const std::string& conversation_id);
// Appends a call to the conversation's list (created when missing), keeping the newest MAX_TRACE.
void append_trace(SkillCaptureState& state, const std::string& conversation_id, ToolTraceEntry entry);
// Appends a hosted turn's tool call that ran to its conversation's list.
void observe_tool_call(shell::App& app, const cloud_llm::ToolCallSeen& seen);
// A copy of the conversation's list, oldest first.
std::vector<ToolTraceEntry> trace_of(SkillCaptureState& state, const std::string& conversation_id);

}  // namespace qir::skill_capture
