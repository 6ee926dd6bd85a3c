#pragma once
// One turn of Codex CLI, Gemini CLI or GitHub Copilot CLI as a child process: the prompt on
// standard input behind the notes that confine the tool, the switches that take its tools
// away, the local gateway as the only MCP server of Codex and Gemini, the plain-text answer
// streamed as chat events, the run stopped when a gateway call of its conversation was
// refused, and an empty answer explained in the user's words.
#include "core/result.hpp"
#include "engines/cli/cli_llm.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::cli_llm {

struct AgentRunInputs {
    std::string engine = {};  // "codex", "gemini" or "copilot"; anything else is refused
    std::string prompt = {};
    std::string conversation_key = {};
    std::vector<SavedAttachment> attachments = {};
    std::string model = {};  // each tool runs its own default model
    std::string effort = {};  // Codex's reasoning effort; "auto" or blank gives none
    std::optional<std::string> write_folder = {};
    bool writable = false;
    // The caller turns a "[QIR-REQUEST-WRITE:" line of a read-only reply into a permission
    // prompt and sends the end event itself.
    bool handles_write_requests = false;
    // Stops the run; the current turn's stop when none is given.
    std::stop_token stop = {};
};

// The reply (a refused gateway call ends it with the "I stopped here. …" sentence), or the
// failure sentence.
Result<std::string> run_agent_cli(shell::App& app, const AgentRunInputs& inputs);
// Automations: effort "auto", no model, no write folder, write requests not handled. The run
// stops with `stop` (the current turn's when none is given).
Result<std::string> chat_agent_cli_auto(shell::App& app, const std::string& engine, const std::string& prompt,
                                        const std::string& conversation_key, const std::vector<SavedAttachment>& attachments, bool writable,
                                        std::stop_token stop = {});
// The council and the review panel: no attachments, read-only.
Result<std::string> prompt_agent_cli(shell::App& app, const std::string& engine, const std::string& prompt, const std::string& conversation_key);

// The allowed roots, then the write folder, those that are existing folders, as Codex's TOML
// array of writable roots; none when no folder is left.
std::optional<std::string> codex_writable_roots(shell::App& app, const std::optional<std::string>& write_folder);

// The session Codex wrote for a run that started at `start` in `folder`: the session files
// below "<home>/.codex/sessions" changed since then whose recorded folder is `folder` or holds
// it. Only when exactly one such file exists: with two, two runs shared the folder and neither
// can tell which session is its own.
std::optional<std::string> find_codex_session(const std::filesystem::path& home, const std::optional<std::string>& folder,
                                              std::filesystem::file_time_type start);

// "-c mcp_servers.<name>.enabled=false" for every server Codex lists ("mcp list --json") except
// the gateway entry at our address, or the sentence that keeps Codex from starting. The listing
// gets 30 seconds on the process clock and ends as stopped with `stop`; its child is killed and
// reaped on every path.
Result<std::vector<std::string>> codex_server_switch_offs(shell::App& app, const std::string& program, const std::optional<std::string>& folder,
                                                          std::stop_token stop = {});
inline constexpr std::chrono::seconds CODEX_LISTING_LIMIT{30};

}  // namespace qir::cli_llm
