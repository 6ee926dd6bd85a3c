#pragma once
// Command-line engines (Claude Code, Codex CLI, Gemini CLI, GitHub Copilot CLI) run as child
// processes: what every run stands on. The program and the folder a tool runs in (with the
// per-conversation workspace binding), the tools' session memory, the note about attached
// files and their removal, the hand-over of the local MCP gateway, what a refused gateway
// call does to a run, the registration of a run with the turn registry and the remote job it
// serves, and the child's own conventions (its process group, the prompt on standard input,
// the tail of standard error). The Claude Code run itself is in cli_llm_claude.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "mcp/shim_launch.hpp"
#include "rt/runtime.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell
namespace qir::cli_llm {

inline constexpr std::string_view LOG = "qir_desktop_lib::cli_llm";

// ---- engines ----

struct Engine {
    std::string_view id;
    std::string_view program;
};
// The order of available_engines.
inline constexpr std::array<Engine, 4> ENGINES{{{"claude", "claude"}, {"gemini", "gemini"}, {"copilot", "copilot"}, {"codex", "codex"}}};
// The ids of the engines whose program is found here, in table order; never fails.
std::vector<std::string> available_engines();
// The program as found on this computer, or the bare name (the child's search path decides).
std::string resolve_cli_program(std::string_view name);

// ---- attachments ----

inline constexpr std::string_view ATTACHMENT_PREFIX = "qir-attach-";
inline constexpr std::chrono::seconds ATTACHMENT_MAX_AGE{86400};

// One file attached to a chat message, saved by the chat command.
struct SavedAttachment {
    std::string path;
    bool is_image = false;
};
// The note appended to a prompt that names the attached files; empty without attachments.
std::string attachments_note(const std::vector<SavedAttachment>& attachments);

// Removes every entry of `folder` named "qir-attach-…" whose modification time is more than a
// day before `now` (folders with their content; links themselves, never their targets).
// Entries whose time cannot be read, and every failure, are skipped.
void remove_stale_attachments_in(const std::filesystem::path& folder, rt::WallTime now);
// The start-up chore: remove_stale_attachments_in on the private temporary folder of
// `data_dir` (never the shared one: names there may belong to anyone), on a thread of its
// own that nobody waits for.
void remove_stale_attachments(const std::filesystem::path& data_dir);

// ---- where a tool runs ----

// A registered workspace a conversation's command-line turns are bound to.
struct BoundWorkspace {
    std::string id;
    std::string name;
    std::string path;
    bool operator==(const BoundWorkspace&) const = default;
};
// A conversation's binding: a workspace, or none (the turn named no workspace it could resolve).
using WorkspaceBinding = std::optional<BoundWorkspace>;
using ConversationWorkspaces = std::map<std::string, WorkspaceBinding, std::less<>>;
// The process-wide map, locked for one lookup or change.
Locked<ConversationWorkspaces>::Guard conversation_workspaces();
// Absent (no entry), the no-workspace binding, or the workspace.
std::optional<WorkspaceBinding> conversation_workspace(std::string_view conversation_id);
// The bound workspace's path when it is an existing folder, else `fallback`.
std::optional<std::string> workspace_path_or(const WorkspaceBinding& binding, std::optional<std::string> fallback);

// Where the working folder's facts come from in the subsystems above the engines: the folder
// a background task or remote job registered for its key, and the active workspace's folder.
// Installed at start-up (app/hooks.cpp); without them neither gives a folder.
struct WorkingDirSources {
    std::function<std::optional<std::string>(const std::string& key)> task_folder;
    std::function<std::optional<std::string>(shell::App&)> active_workspace;
};
void set_working_dir_sources(WorkingDirSources sources);
// The folder a run of the conversation key should work in: the task's folder, then (except
// for remote jobs) the conversation's binding or the active workspace, then the home folder.
std::optional<std::string> working_dir_for(shell::App& app, const std::string& conversation_key);

// ---- session memory ----

std::optional<std::string> codex_session_for(std::string_view conversation_key);
void remember_codex_session(const std::string& conversation_key, std::string session_id);
std::optional<std::string> claude_session_for(std::string_view conversation_key);
void remember_claude_session(const std::string& conversation_key, std::string session_id);
// Forgets the conversation's Claude Code and Codex sessions.
void clear_cli_sessions(std::string_view conversation_key);

// ---- markers in replies ----

inline constexpr std::string_view WRITE_REQUEST_MARKER = "[QIR-REQUEST-WRITE:";
// The folder a read-only tool asked to write in ("[QIR-REQUEST-WRITE: <folder>]"), or none.
std::optional<std::string> write_request_marker(std::string_view reply);

// ---- the gateway ----

// The running gateway's token, or none.
std::optional<std::string> gateway_token(shell::App& app);
// "http://127.0.0.1:{port}/mcp", or none while the gateway does not run.
std::optional<std::string> gateway_base_url(shell::App& app);

// Armed while a call of this run through the gateway still waits for its result. Let go of
// while armed (the run ended any way, or was stopped), it withdraws the pending approvals of
// the origin "cli-gateway", so that no approval card outlives the run.
class GatewayCallGuard {
public:
    explicit GatewayCallGuard(shell::App& app) : m_app(&app) {}
    GatewayCallGuard(const GatewayCallGuard&) = delete;
    GatewayCallGuard& operator=(const GatewayCallGuard&) = delete;
    ~GatewayCallGuard() { release_gateway_guard(*this); }
    void arm(bool armed) { m_armed = armed; }
    bool armed() const { return m_armed; }
    friend void release_gateway_guard(GatewayCallGuard& guard);

private:
    shell::App* m_app;
    bool m_armed = false;
};

// ---- registration ----

// Registers a run under the current turn (numbered from the same sequence as tool calls);
// `stop` ends the run's child when the user stops the turn. Unregistered when destroyed.
chat_turn::InFlight register_cli_run(std::function<void()> stop);

// Counts a run whose conversation key is the key of the remote job running now, for as long
// as it lives; a run for anything else is not counted.
class RemoteJobMark {
public:
    RemoteJobMark() = default;
    RemoteJobMark(RemoteJobMark&& other) noexcept : m_counted(std::exchange(other.m_counted, false)) {}
    RemoteJobMark& operator=(RemoteJobMark&&) = delete;
    ~RemoteJobMark();
    bool counted() const { return m_counted; }
    friend RemoteJobMark mark_remote_job_run(std::string_view conversation_key);

private:
    bool m_counted = false;
};
RemoteJobMark mark_remote_job_run(std::string_view conversation_key);

// ---- the child ----

// The launch as it is started, or the refusal of a launch through a command-interpreter shim.
Result<void> finish_launch(shim_launch::LaunchCommand& launch);

// The child's process group, shared between the run and whoever stops it (the turn registry's
// stop). Disarmed before the child is reaped, so that a process id the system hands out again
// is never signalled.
class RunningGroup {
public:
    void arm(pid_t group);
    // SIGKILL to the group while armed; safe from any thread.
    void kill();
    // The guard for approval_gate::kill_process_group, taken out (disarms this).
    approval_gate::ProcessGroupGuard take();
    bool killed() const { return m_killed.load(); }

private:
    std::mutex m_lock;  // guards m_guard
    approval_gate::ProcessGroupGuard m_guard;
    std::atomic<bool> m_killed{false};
};
// The started tool: whatever way the run ends, its group is stopped and the child reaped, and
// the group is disarmed first so that a late stop never signals a recycled process id.
struct StartedTool {
    shim_launch::Child child;
    std::shared_ptr<RunningGroup> group;

    int kill_and_reap();
    // Waits for the child to exit by itself (a stop still kills it meanwhile), then reaps it.
    int wait_exit();
    ~StartedTool();
};

// Marks the child as waited for: the group is no longer signalled.
void clear_child_pid_guard(RunningGroup& group);

// Writes the whole prompt to the child's standard input on a task of its own, then closes it.
// A failed write is logged and changes nothing else. Takes over `fd`.
void spawn_stdin_writer(int fd, std::string prompt, std::string engine);

// The length of a UTF-8 sequence at the end of `bytes` that its lead byte says is not complete
// yet (0 when the end is whole): a read of a pipe may end inside a character, whose rest comes
// with the next read. A sequence that turns out malformed is replaced once it is whole.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// The last 8,000 bytes of a tool's standard error, starting on a character boundary.
class StderrTail {
public:
    static constexpr std::size_t MAX_BYTES = 8000;
    // Appends one read; an incomplete UTF-8 sequence at its end waits for the next read.
    void append(std::string_view bytes);
    // Ends the stream: a sequence still incomplete is shown as U+FFFD.
    void finish();
    std::string text() const;

private:
    mutable std::mutex m_lock;  // guards both
    std::string m_text;
    std::string m_pending;
};
// Reads the child's standard error into `tail` on a task of its own until the end of the
// stream or the first read error; `done` is called when it ends. Takes over `fd`.
void collect_stderr_tail(int fd, std::shared_ptr<StderrTail> tail, std::function<void()> done = {});

// The longest reply a run keeps: a tool that prints without end is stopped there, with the
// sentence (the tool's name, as "codex" or "Claude").
inline constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view REPLY_TOO_LONG = "The {} CLI's reply passed 16 MiB, so its turn was stopped.";

// For the wait status of a tool that a signal ended: the sentence saying so (the tool's name,
// as "codex" or "Claude"); none for any other status.
std::optional<std::string> killed_by_signal(std::string_view tool, int status);

// The text without the terminal's control sequences (colours, cursor moves, titles): what a
// tool wrote for a terminal, as the page shows it.
std::string without_terminal_codes(std::string_view text);

// ---- commands ----

// clear_cli_session {conversationId}: null. Forgets the sessions and the workspace binding.
Result<nlohmann::json> clear_cli_session(shell::App& app, const shell::Args& args);
// available_cli_engines: the ids of available_engines.
Result<nlohmann::json> available_cli_engines(shell::App& app, const shell::Args& args);

}  // namespace qir::cli_llm
