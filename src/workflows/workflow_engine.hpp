#pragma once
// The workflow engine: runs one skill-pack procedure step by step (built-in tools and the
// tools of live MCP servers under the pack's permissions and the approval gate, nested
// procedures, retries of transient failures, checks of a step's output), announces the run
// to the interface and records it in "workflow_runs" and "pack_runs".
//
// A pack is written by somebody else: its texts reach the owner only as quoted, shortened
// context on the approval card, and nothing in it widens what the pack may call.
#include "core/result.hpp"
#include "packs/skills.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::workflow_engine {

struct WorkflowStepResult {
    std::uint64_t index = 0;
    std::string description;
    std::string tool;    // "<server>::<tool>", or the tool alone without a server
    std::string status;  // "done", "failed" or "denied"
    std::string output;
};

struct WorkflowRun {
    std::string run_id;
    std::string pack_id;
    std::string procedure_id;  // as the caller named it
    std::string procedure_name;
    std::string status;  // "completed" or "failed"
    std::vector<WorkflowStepResult> steps;
    std::string started_at;
    std::string finished_at;
};

nlohmann::ordered_json step_result_json(const WorkflowStepResult& step);
nlohmann::ordered_json run_json(const WorkflowRun& run);

inline constexpr std::uint32_t MAX_DEPTH = 5;
inline constexpr std::size_t MAX_RETRIES = 2;
inline constexpr std::uint64_t RETRY_BASE_MS = 500;
inline constexpr std::uint64_t RETRY_CAP_MS = 8000;
inline constexpr std::size_t CARD_EXCERPT_CHARS = 300;

inline constexpr std::array<std::string_view, 6> BARRED_TOOLS{
    "kestrum_intake_run", "kestrum_run_ticket", "kestrum_test_run", "kestrum_ship", "kestrum_done", "qir_background_task",
};
// Built-ins that ask the owner themselves.
inline constexpr std::array<std::string_view, 2> SELF_APPROVING_TOOLS{"qir_run_tool", "qir_read_tool"};
inline constexpr std::array<std::string_view, 9> NO_RETRY_MARKERS{
    "not found", "access denied", "denied", "invalid", "required", "unauthorized", "not connected", "no such", "permission",
};
inline constexpr std::array<std::string_view, 11> RETRY_MARKERS{
    "timeout", "timed out", "connection", "reset", "temporarily", "rate limit", "429", "503", "502", "504", "server error",
};

enum class ToolKind { Informational, Builtin, Mcp };
// The kind of a step's tool name (composition is decided by the server id before this).
ToolKind tool_kind(std::string_view tool_name);
bool step_builtin_needs_approval(std::string_view tool_name);
// The refusal of a pack step, or none: whitespace around the name, a barred tool, then the
// pack's denied and allowed lists ("prefix*" entries match by prefix).
std::optional<std::string> refusal(std::string_view tool_name, const skills::PackPermissions& permissions);
// Whether a failure text may be tried again.
bool may_retry(std::string_view failure);
// The wait before retry number `attempt` + 1 (attempt counts from 0).
std::uint64_t retry_delay_ms(std::size_t attempt);
// "Not approved: …" for a refusal code (0 declined, 1 expired, 2 another pending, 3 stopped).
std::string not_approved_text(std::string_view tool, std::uint8_t code);
// The message of the first validation check the output fails, or none.
std::optional<std::string> validation_failure(const skills::StepValidation& check, const std::string& output,
                                              const std::string& workspace, const std::map<std::string, nlohmann::json>& vars);

// "<workspace>" first, then "{name}" for each variable in name order.
std::string substitute_text(std::string text, const std::string& workspace, const std::map<std::string, nlohmann::json>& vars);
// Every text value at any depth rewritten; keys and other values kept.
nlohmann::json substitute_value(const nlohmann::json& value, const std::string& workspace,
                                const std::map<std::string, nlohmann::json>& vars);
// The members of an object; any other value gives no variables.
std::map<std::string, nlohmann::json> variables_of(const nlohmann::json& vars);

// The file named after the procedure first, then the first file of the folder whose id
// matches. The procedure id is a plain name: it never leaves the procedures folder.
Result<skills::Procedure> load_procedure(shell::App& app, std::string_view pack_id, std::string_view procedure_id);

// Runs the procedure to its end or its first failed or refused step. Fails only when the
// procedure cannot be loaded; every other outcome is a run whose status tells. Blocks the
// calling task while tools run and the owner decides.
Result<WorkflowRun> run_procedure(shell::App& app, std::string_view pack_id, std::string_view procedure_id,
                                  const nlohmann::json& vars, std::uint32_t depth);

// Body of "run_pack_procedure" {packId, procedureId, vars?}.
Result<nlohmann::ordered_json> run_pack_procedure(shell::App& app, const shell::Args& args);

}  // namespace qir::workflow_engine
