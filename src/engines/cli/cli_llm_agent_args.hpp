#pragma once
// What a Codex, Gemini or Copilot run hands its tool: the switches that take tools away, the
// argument list, the text on standard input, and how an empty answer is explained. Pure: the
// run (cli_llm_agent) gathers the facts that need the application or the file system.
#include "core/result.hpp"
#include "engines/cli/cli_llm.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::cli_llm {

// The three coding-agent tools this run knows; any other id is refused before anything starts.
bool is_agent_engine(std::string_view engine);
inline constexpr std::string_view UNKNOWN_ENGINE = "Unknown command-line engine '{}'.";

// The switches of an ordinary run, and the stricter list of remote jobs and of Codex's server
// listing; empty for any other engine.
std::vector<std::string> agent_tool_args(std::string_view engine, bool writable);
std::vector<std::string> agent_locked_args(std::string_view engine);

// True when the text equals "auto" in any letter case.
bool is_auto_effort(std::string_view effort);
// Error words in a tool's standard error.
bool looks_like_cli_error(std::string_view stderr_text);

// The folders as a TOML array of basic strings ("[\"/a\",\"/b\"]"), the same quoted text once;
// none for an empty list. The caller passes only existing folders.
std::optional<std::string> toml_folder_array(const std::vector<std::string>& folders);
// The note naming the folders a read-only Codex run may ask to write in without a prompt;
// empty for no folder.
std::string approved_folders_note(const std::vector<std::string>& roots);

inline constexpr std::string_view CODEX_SHELL_POLICY =
    "[QIR shell policy] Native shell execution is disabled. For every shell command, including reads, find run_system_command with "
    "qir_find_tools and call it through qir_run_tool. QIR must show an approval card before the command runs. Never use qir_read_tool "
    "for shell commands. If the tool is unavailable or approval is refused, stop and tell the user.";

// The model the caller chose, trimmed, or none when the tool picks its own (an empty choice or
// "auto"); a name the tool would read as one of its options is refused with a sentence.
Result<std::optional<std::string>> chosen_model(std::string_view engine, std::string_view model);
inline constexpr std::string_view MODEL_REFUSED = "Couldn't start {} with the model \"{}\": a model name never starts with '-'.";

// Everything a run decided before the tool starts.
struct AgentPlanInputs {
    std::string engine = {};
    std::string prompt = {};
    std::vector<SavedAttachment> attachments = {};
    bool writable = false;        // effective: false for a remote job
    bool remote_job = false;
    std::optional<std::string> resume_session = {};  // Codex only
    std::string effort = {};
    std::optional<std::string> model = {};  // chosen_model
    std::string approved_note = {};  // approved_folders_note of the allowed roots
    std::optional<std::string> writable_roots = {};  // toml_folder_array, writable Codex runs only
    std::vector<std::string> switch_offs = {};  // Codex's "-c mcp_servers.<name>.enabled=false" pairs
};
struct AgentPlan {
    std::vector<std::string> args;
    std::string stdin_text;  // empty: the tool's standard input is empty and closed
};
AgentPlan agent_plan(const AgentPlanInputs& in);

// The failure text for an empty reply, or none when the empty reply stands (the tool exited
// cleanly without error words). `exited_ok` is false when the wait failed or the status was
// not success. The tail's terminal colour codes never reach the text.
std::optional<std::string> empty_reply_failure(std::string_view engine, bool exited_ok, std::string_view stderr_tail);

}  // namespace qir::cli_llm
