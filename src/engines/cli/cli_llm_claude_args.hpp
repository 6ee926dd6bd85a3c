#pragma once
// The command-line policy of the Claude Code engine. A run never starts `claude` with a
// free-form command line: claude_args builds the one argument list, and vet_claude_args reads a
// finished list back against a closed table of options and refuses anything that would give
// the tool more power than this: it may read (Read, Glob, Grep), may edit files only in a
// writable run inside its working folder, never gets the shell, web or agent tools, never asks
// for permission, and reaches the application's tools only through the local MCP gateway.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qir::cli_llm {

inline constexpr std::array<std::string_view, 3> CLAUDE_READ_TOOLS{"Read", "Glob", "Grep"};
inline constexpr std::array<std::string_view, 3> CLAUDE_EDIT_TOOLS{"Edit", "Write", "NotebookEdit"};
inline constexpr std::array<std::string_view, 10> CLAUDE_DENIED_TOOLS{"Bash",     "BashOutput", "KillShell", "KillBash", "PowerShell",
                                                                      "Monitor",  "WebFetch",   "WebSearch", "Agent",    "Task"};
inline constexpr std::array<std::string_view, 4> CLAUDE_READ_ONLY_DENIED_TOOLS{"Edit", "Write", "MultiEdit", "NotebookEdit"};
// Tolerated when the tool reports or uses them; never listed on the command line.
inline constexpr std::array<std::string_view, 3> CLAUDE_META_TOOLS{"ToolSearch", "ListMcpResourcesTool", "ReadMcpResourceTool"};
// Every tool reached through the gateway starts with this; the pre-approval names the server.
inline constexpr std::string_view GATEWAY_TOOL_PREFIX = "mcp__qir-gateway__";
inline constexpr std::string_view GATEWAY_PREAPPROVAL = "mcp__qir-gateway";

// What one argument list is built from.
struct ClaudeArgsInput {
    bool writable = false;
    std::vector<std::string> extra_folders;        // read-only runs only
    std::optional<std::string> mcp_config;         // the gateway's configuration file
    std::optional<std::string> resume_session;
    // The option that carries the system prompt and its value, given only without a resumed
    // session ("--system-prompt-file" with the path of a private file).
    std::optional<std::pair<std::string, std::string>> system_prompt;
    std::string model;
    std::string effort;
};
std::vector<std::string> claude_args(const ClaudeArgsInput& input);
// None when the list passes, else the refusal sentence.
std::optional<std::string> vet_claude_args(const std::vector<std::string>& args);

// The read tools, and the edit tools when writable.
std::vector<std::string_view> claude_tool_allowlist(bool writable);
// In the allowlist, a meta-tool, or a gateway tool.
bool claude_tool_allowed(bool writable, std::string_view tool);

// "Needs Claude Code {} or newer; …" when the installed version is below the minimum; none
// when either is missing or unreadable.
std::optional<std::string> claude_update_hint(const std::optional<std::string>& minimum, const std::optional<std::string>& installed);
// The first word of the text that reads as major.minor.patch.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_cli_version(std::string_view text);

}  // namespace qir::cli_llm
