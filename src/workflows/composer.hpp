#pragma once
// The skill composer: a recorded demonstration with spoken narration that a model turns into
// a skill pack.
#include "core/locked.hpp"
#include "workflows/recorder.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::cloud_llm {
struct ToolCallSeen;
}

namespace qir::composer {

using RecordedStep = recorder::RecordedAction;

struct NarrationSegment {
    std::string timestamp;
    std::string transcript;
    std::uint64_t action_index = 0;  // how many steps were recorded when it was said
};

struct ComposerSession {
    std::string id;
    std::string name;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::vector<RecordedStep> actions;
    std::vector<NarrationSegment> narration_segments;
};

// Registered not recording and without a session; each member has its own lock, never
// held together.
struct ComposerState {
    Locked<bool> recording{false};
    Locked<std::optional<ComposerSession>> session;
};

// Absent before the start-up step registered it.
std::shared_ptr<ComposerState> composer_state(shell::App& app);

// Whether a demonstration is being recorded now.
bool is_recording(ComposerState& state);

// While a demonstration is recorded, a tool call that ran becomes one of its steps (its input,
// the start of its output and its name); nothing is recorded when no session is open.
void observe_tool_call(shell::App& app, const cloud_llm::ToolCallSeen& seen);

}  // namespace qir::composer
