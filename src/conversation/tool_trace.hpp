#pragma once
// The start of a chat turn for the skill capture: the calls recorded during a conversation's
// previous turn are dropped, so a learned skill is proposed from one turn's calls only.
#include <string>

namespace qir::shell {
class App;
}

namespace qir::tool_trace {

// Replaces the conversation's recorded tool calls with an empty list; nothing before the
// start-up step registered the skill capture.
void reset_tool_trace(shell::App& app, const std::string& conversation_id);

}  // namespace qir::tool_trace
