#pragma once
// The skill composer: a recorded demonstration with spoken narration that a model turns into
// a skill pack.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "workflows/recorder.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qir::shell {
class App;
class Args;
}
namespace qir::cloud_llm {
struct ToolCallSeen;
}

namespace qir::composer {

using RecordedStep = recorder::RecordedAction;

struct NarrationSegment {
    std::string timestamp;
    std::string transcript;
    std::optional<std::uint64_t> action_index;  // the last step when it was said; none before any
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

// The JSON form, fields in declaration order.
nlohmann::ordered_json session_json(const ComposerSession& session);

// ---- a pack written by a model from a demonstration ----

struct GeneratedManifest {
    std::string id, name, description, category, pack_type;
    std::vector<std::string> tags;
};
struct GeneratedStep {
    std::string action;
    std::optional<std::string> tool_name;
    std::optional<std::string> server_id;
    nlohmann::json parameters;
};
struct GeneratedProcedure {
    std::string name;
    std::vector<GeneratedStep> steps;
};
struct GeneratedCommand {
    std::string trigger;
    std::string procedure;
    nlohmann::json parameter_mapping;
};
struct GeneratedContext {
    std::string filename;
    std::string content;
};
struct DetectedParameter {
    std::string name, param_type, example_value, description;
    std::uint64_t source_action_index = 0;
};
struct GeneratedSkillPack {
    GeneratedManifest manifest;
    std::vector<GeneratedProcedure> procedures;
    std::vector<GeneratedCommand> commands;
    std::vector<GeneratedContext> context_files;
    std::vector<DetectedParameter> parameters;
};

// Bodies of "composer_start" {name}, "composer_add_narration" {transcript} and "composer_stop".
Result<nlohmann::json> composer_start(shell::App& app, const shell::Args& args);
Result<nlohmann::json> composer_add_narration(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> composer_stop(shell::App& app, const shell::Args& args);

}  // namespace qir::composer
