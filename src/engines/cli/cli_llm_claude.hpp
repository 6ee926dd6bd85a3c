#pragma once
// One turn of Claude Code (`claude`) as a child process: started only with a vetted argument
// list, its start report checked against the policy before any output counts, its answer
// streamed as chat events, its session remembered per conversation (in cli_llm), and stopped as soon as a
// call of its own through the local MCP gateway was refused approval.
//
// Two modes: chat mode (the chat command, automations, one-shot prompts) and pipeline mode
// (the pipeline's agent roles: a fixed working folder, no session, no gateway).
#include "core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::cli_llm {

struct ClaudeRunInputs {
    // Given to the tool in a private file when no session is resumed.
    std::string system_prompt;
    // Written to the tool's standard input, never put on its command line.
    std::string prompt;
    std::string conversation_key;
    std::string model;
    std::string effort;
    // Further folders a read-only chat run may read (the attachments' folders).
    std::vector<std::string> extra_folders;
    // Set only by the pipeline's roles: the folder the tool must run in (pipeline mode).
    std::optional<std::string> pipeline_folder;
    bool writable = false;
    // Stops the run; the current turn's stop when none is given.
    std::stop_token stop;
};

inline constexpr std::string_view NO_SAFE_FOLDER =
    "Couldn't prepare a safe working folder for the Claude CLI. Register a workspace in QIR's Code page and try again.";
inline constexpr std::string_view SIGNED_OUT =
    "Claude CLI ran but returned an error — it may not be signed in. Open Settings → AI CLI Engines and click \"Sign in\" (or switch "
    "to an API engine), then try again.";
inline constexpr std::string_view NO_ANSWER =
    "Claude CLI returned an error and no answer: {}. Try again — if it repeats, check Settings → AI CLI Engines that the CLI is signed in.";
inline constexpr std::string_view POLICY_STOP =
    "Stopped the Claude CLI: it started with tools QIR does not allow ({}). Update the Claude CLI (Settings → AI CLI Engines) and try "
    "again.";
inline constexpr std::string_view WORKSPACE_CREATED_MARKER = "QIR_WORKSPACE_CREATED:";
// The scratch folder of runs without a usable folder of their own, in the data folder.
inline constexpr std::string_view SCRATCH_FOLDER = "claude-scratch";
// The time the tool gives one MCP tool call, in milliseconds (its environment).
inline constexpr std::string_view MCP_TOOL_TIMEOUT = "180000";

// The reply, or the failure sentence. A refused gateway call is no failure: the reply ends
// with the "I stopped here. …" sentence.
Result<std::string> run_claude_cli(shell::App& app, const ClaudeRunInputs& inputs);
// The chat command's and the automations' entry.
Result<std::string> chat_claude_cli(shell::App& app, const ClaudeRunInputs& inputs);
// A one-shot prompt: no extra folders, read-only.
Result<std::string> prompt_claude_cli(shell::App& app, const std::string& system_prompt, const std::string& prompt,
                                      const std::string& conversation_key, const std::string& model, const std::string& effort);

// <data>/claude-scratch, or none when the data folder is unknown.
std::optional<std::filesystem::path> claude_scratch_dir(shell::App& app);
// The requested folder when it exists and is not the root or a folder holding the home folder;
// else the scratch folder, created (0700) when needed, under the same test; else none.
std::optional<std::string> pick_working_dir(const std::optional<std::string>& requested, const std::optional<std::filesystem::path>& home,
                                            const std::optional<std::filesystem::path>& scratch);

// The "full_content" of "chat-stream-done": the reply without its "QIR_WORKSPACE_CREATED:"
// lines, trimmed.
std::string shown_reply(std::string_view reply);

// The minimum Claude Code version a model needs, or none: the Claude model catalogue's
// minCliVersion unless another lookup is set; an empty lookup puts the catalogue's back.
using MinCliVersionLookup = std::function<std::optional<std::string>(std::string_view model)>;
void set_min_cli_version_lookup(MinCliVersionLookup lookup);

}  // namespace qir::cli_llm
