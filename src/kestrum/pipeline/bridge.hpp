#pragma once
// The pipeline bridge's process-wide bookkeeping that outlives any one request: the process
// groups of running pipeline jobs, test gates and project commands, which the exit request
// kills so that no build or test keeps running after the application is gone. The background
// pipeline jobs of this session live with the background tasks (work/kestrum_jobs).
#include "core/locked.hpp"
#include "core/limited_run.hpp"
#include "core/result.hpp"
#include "kestrum/pipeline/pipeline_files.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum_verbs {

// The process-group ids of the children that are running now. A runner adds its child's
// group as soon as the child runs and removes it once the child and its group are gone.
using ChildProcessGroups = std::set<pid_t>;

// The locked set; the lock is released when the guard goes. Holders never block while they
// hold it (no waiting on children, prompts or the network), so the exit path may take it.
using ChildGroupsGuard = Locked<ChildProcessGroups>::Guard;

// Locks the process-wide set, created on first use. A std::mutex is never left poisoned by
// a holder that failed, so there is no poisoned state to report here.
ChildGroupsGuard lock_child_groups();

// Why a read of the pipeline's files failed; the bridge sends the kind as its lower-case word.
enum class ReadErrorKind { Refused, Invalid, NotFound, Malformed, Io };
std::string_view kind_word(ReadErrorKind kind);

// The failure of every reader here: one sentence for the user (paths in their display form)
// and what kind of failure it was, so that callers can tell a missing file from a broken one.
struct KestrumReadError {
    std::string message;
    ReadErrorKind kind = ReadErrorKind::Io;
    bool operator==(const KestrumReadError&) const = default;
};

template <class T>
using ReadResult = std::expected<T, KestrumReadError>;

inline std::unexpected<KestrumReadError> read_error(ReadErrorKind kind, std::string message) {
    return std::unexpected(KestrumReadError{std::move(message), kind});
}

// A text file of a pipeline is read to at most this many bytes; a larger one is refused, not cut.
inline constexpr std::size_t TEXT_FILE_LIMIT = 2097152;

// The `kestrum` tool found through the command-line tool lookup; the answer, found or not, is
// reused while the whole seconds since the lookup are 59 or fewer.
std::optional<std::filesystem::path> find_kestrum_cli();
// HOME when set and not empty, else the account's home folder, else ".".
std::filesystem::path home_dir();
// False only when the tool is given and is a regular file, and "{home}/.torvan/machine.yml" is one.
bool pipeline_unavailable(const std::optional<std::filesystem::path>& cli, const std::filesystem::path& home);
// The same for the tool found on this computer and the current home folder, the other way round.
bool pipeline_available();
// The refusal of every pipeline verb while the pipeline is not set up on this computer.
Result<void> require_pipeline(const std::filesystem::path& home, const std::optional<std::filesystem::path>& cli);
// PATH for a child of the pipeline bridge: the home folder's ".local/bin" and ".cargo/bin"
// ahead of the program's own search path, adjacent repeats dropped.
std::string job_path(const std::filesystem::path& program, const std::filesystem::path& home);
// Sets PATH, and only PATH, on a prepared child command.
void set_path_env(limited_run::Command& command, const std::string& path);

// ---- children: pipeline jobs and project commands ----

// One program to run as a child of the pipeline bridge.
struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> args = {};
    std::filesystem::path cwd = {};
};

// How a child ended: its exit code when it exited by itself, none when a signal ended it
// or the run was cancelled.
struct ChildExit {
    std::optional<std::int32_t> code = {};
    bool cancelled = false;
    bool operator==(const ChildExit&) const = default;
};

// Receives every output line of a child, both streams in arrival order.
using LineSink = std::function<void(std::string line)>;

// A carriage return or a line feed ends an output line. A line is assembled up to
// CHILD_LINE_MAX_BYTES (the rest of a longer one is dropped) and kept to its first
// CHILD_LINE_MAX_CHARS characters; empty lines are dropped.
inline constexpr std::size_t CHILD_LINE_MAX_BYTES = 8000;
inline constexpr std::size_t CHILD_LINE_MAX_CHARS = 2000;
// How long output is still read after the program exited (on the process clock), for
// lines a process it left behind is still writing.
inline constexpr std::chrono::milliseconds CHILD_DRAIN_AFTER_EXIT{500};
// Delivered to the sink when a run is cancelled.
inline constexpr const char* CHILD_CANCELLED_LINE = "[QIR] job cancelled: the kestrum process and its children were stopped";

// Runs the program to its end on the calling thread, in a process group of its own listed in
// ChildProcessGroups, with standard input empty and NO_COLOR, TERM and PATH set for it. The
// group is killed when `stop` is requested and once the program itself has exited, so that
// nothing it started outlives it. Fails with "Couldn't start {program}: {error}", or the
// system's text when the child cannot be waited for.
Result<ChildExit> run_child(const ChildCommand& command, const LineSink& sink, std::stop_token stop);

// Runs one project command of a repository: the preparation that checks the owner's approval
// and the repository on the spot (on the blocking pool, with the approvals and File Access
// folders stored at this moment), then the prepared program through run_child. A refusal of
// the preparation is the failure text and nothing starts. Judging the exit code is the caller's.
Result<ChildExit> run_project_command(shell::App& app, const std::string& workspace, const std::filesystem::path& run_folder,
                                      const std::string& key, const LineSink& sink, std::stop_token stop);

// The canonical workspace folder named by a command's argument, which must lie inside one
// of the File Access folders also after every link on the way is followed.
ReadResult<std::filesystem::path> resolve_workspace(std::string_view workspace, const std::vector<std::string>& roots);
// The operating system's canonical form; a missing path is not_found, other failures io.
ReadResult<std::filesystem::path> canonicalize_strict(const std::filesystem::path& path);
std::optional<std::filesystem::path> canonicalize_opt(const std::filesystem::path& path);
// `relative` joined to `folder` when it stays inside it (links followed) and is not itself a
// link; none when nothing is there. A folder is returned as well as a file.
ReadResult<std::optional<std::filesystem::path>> resolve_in_repo(const std::filesystem::path& folder, const std::filesystem::path& relative);
// The whole file as UTF-8 text, at most TEXT_FILE_LIMIT bytes, never waiting on a named pipe.
// Unless `follow` is set, a link as the last component is refused at open time.
ReadResult<std::string> read_text_file(const std::filesystem::path& path, bool follow);
// The main checkout of a linked worktree, else the canonical folder (the folder unchanged
// when even that cannot be had). Never fails.
std::filesystem::path main_repo_root(const std::filesystem::path& folder);
// Refuses a folder that git reports as inside a repository whose top level is another folder,
// where the pipeline tool would act on that repository instead of the granted folder.
Result<void> check_repo_root(const std::filesystem::path& folder);

// The pipeline project of a repository: its canonical folder, its main checkout and what its
// ".torvan/project.yml" says (none when the folder has no such file).
struct KestrumProject {
    std::filesystem::path workspace;  // canonical
    std::filesystem::path main_root;  // == workspace unless a linked worktree
    std::optional<kestrum::ProjectYml> project;
};
ReadResult<KestrumProject> load_project(const std::filesystem::path& folder);

// True when git, run in the folder with "rev-parse --is-inside-work-tree", prints "true".
bool is_git_work_tree(const std::filesystem::path& folder);

// ---- tickets ----

// One entry of the active-ticket file ("~/.torvan/active.json", or TORVAN_ACTIVE).
struct ActiveTicket {
    std::string iid;  // normalised
    std::string slug = {}, title = {}, branch = {}, started = {};
    std::optional<std::string> worktree = {};
};
// The active tickets of the workspace's repository (its linked worktrees included); no file
// means no tickets.
ReadResult<std::vector<ActiveTicket>> active_tickets(const std::filesystem::path& home, const std::filesystem::path& workspace);
// "#0042" -> "42": one to nine ASCII digits, not all zeros.
ReadResult<std::string> normalize_ticket_id(std::string_view text);
// A Kestrum Lite id "L-<n>" as it is, otherwise a normalised ticket number.
ReadResult<std::string> parse_ticket_ref(std::string_view text);
// A folder of project.yml: plain names only, no root, "." or "..".
ReadResult<std::filesystem::path> plain_relative_dir(std::string_view text);
// Where a ticket's files are looked for, in order: its worktree, the workspace, the main checkout.
std::vector<std::filesystem::path> ticket_roots(const KestrumProject& project, const std::optional<std::filesystem::path>& worktree);

// A ticket's worktree: none when it names none, Refused when it is not the repository or
// one of its own linked worktrees, else its canonical folder.
struct TicketWorktree {
    std::optional<std::filesystem::path> folder = {};
    bool refused = false;
};
TicketWorktree ticket_worktree(const std::filesystem::path& main_root, const ActiveTicket& ticket);
ReadResult<std::optional<std::filesystem::path>> acceptance_file(const KestrumProject& project, std::string_view ticket,
                                                                 const std::optional<std::filesystem::path>& worktree);

struct TicketView {
    std::string iid = {}, slug = {}, title = {}, branch = {}, started = {};
    std::optional<std::string> worktree = {};  // display path
    bool worktree_refused = false;
    std::optional<std::string> acceptance_file = {};  // display path
    kestrum::UacCounts uac = {};
    std::optional<KestrumReadError> uac_error = {};
};
ReadResult<std::vector<TicketView>> ticket_views(std::string_view workspace, const std::vector<std::string>& roots,
                                                 const std::filesystem::path& home);

// A ticket's canonical workspace and verified worktree (none when the ticket is not active
// or its worktree is refused).
struct TicketContext {
    std::filesystem::path workspace;
    std::optional<std::filesystem::path> worktree;
};
ReadResult<TicketContext> ticket_context(std::string_view id, std::string_view workspace, const std::vector<std::string>& roots,
                                         const std::filesystem::path& home);

// ---- evidence ----

struct GateRow {
    std::string step = {}, status = {};
    std::optional<double> seconds = {};
    std::string cmd = {};
    std::optional<std::int64_t> exit = {};
    std::vector<std::string> tail = {};
};

// A ticket's "results.json" as the pipeline's tests leave it.
struct ResultsJson {
    std::string ticket = {}, branch = {}, when = {};
    std::vector<GateRow> gates = {};
    std::vector<kestrum::UacRow> uac = {};
};
ReadResult<ResultsJson> parse_results_json(std::string_view text);

struct EvidenceReport {
    std::string iid = {};
    std::string dir = {};  // display path
    std::string ticket = {}, branch = {}, when = {};
    std::vector<GateRow> gates = {};
    std::vector<kestrum::UacRow> uac = {};
    std::string uac_source = {};  // "acceptance", "results", "summary" or "none"
    std::optional<std::string> summary = {};
    bool has_playwright_report = false;
};
ReadResult<std::optional<std::filesystem::path>> evidence_dir(const KestrumProject& project, std::string_view ticket,
                                                              const std::optional<std::filesystem::path>& worktree);
ReadResult<EvidenceReport> read_evidence(std::string_view workspace, std::string_view ticket, const std::vector<std::string>& roots,
                                         const std::filesystem::path& home);

// ---- the Code view's records ----

struct LiteValidation {
    std::vector<std::string> errors = {};
};
struct ProjectInfo {
    std::string profile = {};  // "torvan" or "none"
    std::optional<std::string> kestrum_binary = {};
    bool machine_profile = false;
    std::string workspace = {};
    std::optional<kestrum::ProjectYml> project = {};
    std::optional<LiteValidation> lite = {};
};
ReadResult<ProjectInfo> project_info(std::string_view workspace, const std::vector<std::string>& roots,
                                     const std::optional<std::filesystem::path>& cli, const std::filesystem::path& home);
// Hands the ticket's Playwright report to the desktop's opener; the display path of the report.
ReadResult<std::string> open_report(std::string_view workspace, std::string_view ticket, const std::vector<std::string>& roots,
                                    const std::filesystem::path& home);

// The JSON forms, members in their fixed order.
nlohmann::ordered_json error_json(const KestrumReadError& error);
nlohmann::ordered_json project_info_json(const ProjectInfo& info);
nlohmann::ordered_json ticket_views_json(const std::vector<TicketView>& views);
nlohmann::ordered_json report_json(const EvidenceReport& report);
std::string report_json_text(const EvidenceReport& report);
// The first `limit` characters and "\n…[truncated]" when the text is longer.
std::string cut_text(std::string_view text, std::size_t limit);
std::optional<std::string> cut_summary(const std::optional<std::string>& text);

// ---- the engines' pipeline tools ----

// A job that a gated tool prepared, for the background tasks to run.
struct KestrumJobSpec {
    std::string tool;                      // the asking tool's name
    std::filesystem::path program;         // the `kestrum` executable
    std::vector<std::string> args;
    std::filesystem::path cwd;             // the folder the process runs in
    std::filesystem::path workspace_path;  // the project folder
    std::string label;                     // the task's title: "kestrum " and the verb's short form
    std::string key;                       // "{main checkout}#{ticket}" or "...#intake"; two running jobs never share it
};

}  // namespace qir::kestrum_verbs
