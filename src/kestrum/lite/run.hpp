#pragma once
// Kestrum Lite's helpers around the git layer: plain git for read-only queries, the masking
// that every git-facing text passes, the facts of a repository that runs and background tasks
// rely on (a commit, a worktree of its own, the exclude line of the worktrees folder), and the
// Markdown sections that acceptance and evidence files are divided into; the pre-flight; and
// the runs themselves: the contract's git policy and the pull before a run, the registry of
// runs with the owner's plan hand-over, the records of committed runs, the run view, and a
// run's context, events, agent roles, pipeline, wrapper and start.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "protection/security_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qir::rt {
template <class T>
class Channel;
}

namespace qir::kestrum_lite {

// The folder inside a repository that holds the worktrees of runs and background tasks.
inline constexpr const char* WORKTREES_DIR = ".qir-worktrees";

// Runs `git` (found through PATH) with exactly `args` in `folder`, with this process's
// environment. Success gives its standard output, untrimmed; a non-zero exit fails with its
// standard error, redacted (redact_urls); a git that cannot be started fails with "Failed to
// run git: {}".
Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Every run of non-white-space characters passed through project_setup::redact_url: the
// user-info of a URL becomes "***" and its query "?***".
std::string redact_urls(std::string_view text);

// The object id of `revision` in the repository (git rev-parse --verify --quiet through the
// hardened layer), or none.
std::optional<std::string> resolve_commit(const std::filesystem::path& folder, std::string_view revision);

// True when `folder` is the repository itself or a linked worktree that the repository
// created: its ".git" file names an admin folder under the repository's ".git/worktrees", and
// that admin folder points back at this ".git" file.
bool is_repo_or_own_worktree(const std::filesystem::path& folder, const std::filesystem::path& repository);

// Makes sure the "info/exclude" file of the repository's common git folder lists
// ".qir-worktrees/", appending the line when it is missing. Best effort: a failure changes
// nothing and is not reported.
void exclude_worktrees(const std::filesystem::path& repository);

// A Markdown file divided at its "## " headings: the lines before the first heading form the
// section with the empty heading, and a heading that comes again continues its first section.
struct Section {
    std::string heading;  // trimmed of contract white space
    std::vector<std::string> lines;
};
std::vector<Section> markdown_sections(std::string_view text);
// The body lines of the first section headed exactly `heading`; null when there is none.
const std::vector<std::string>* section_by_heading(const std::vector<Section>& sections, std::string_view heading);

// ---- settings, the worst-case cost and the pre-flight ----

// The owner's two model tiers and the cost cap in US dollars, defaults where unreadable.
struct LiteSettings {
    security_settings::ModelTiers models;
    double cap_usd = 25;
};
LiteSettings load_settings(shell::App& app);

struct RoleEstimate {
    std::string role;
    std::string model;
    std::int64_t calls = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    double usd = 0;  // rounded to cents
};
// The worst case of one run: the fixed budget of each role priced for its model.
struct CostEstimate {
    std::vector<RoleEstimate> roles = {};
    double total_usd = 0;
    double cap_usd = 0;
    bool within_cap = false;
};
CostEstimate estimate_cost(const security_settings::ModelTiers& models, double cap);
// Writes the member "estimate" of `object`.
void write_estimate_json(nlohmann::ordered_json& object, const CostEstimate& estimate);
// Writes {heavy, standard} as the member `member` of `object`.
void write_models_json(nlohmann::ordered_json& object, std::string_view member, const security_settings::ModelTiers& models);
// The reply of kestrum_lite_settings.
nlohmann::ordered_json settings_json(const LiteSettings& settings);

// Everything that would stop a run in a repository: each problem the owner can fix is a
// blocker; a problem with the request itself is the failure.
struct PreflightReport {
    std::string workspace;
    std::filesystem::path repository;
    bool lite = false;
    std::optional<lite_contract::LiteContract> contract = {};
    std::vector<std::string> contract_errors = {};
    std::string commands_state = "none";
    std::optional<std::string> commands_error = {};
    std::vector<project_commands::CommandCheck> command_checks = {};
    CostEstimate estimate = {};
    security_settings::ModelTiers models = {};
    std::vector<std::string> blockers = {};
};
// Blocking: reads files and runs git.
Result<PreflightReport> preflight(std::string_view workspace, const std::vector<std::string>& roots, const std::optional<std::string>& pins,
                                  const security_settings::ModelTiers& models, double cap);
nlohmann::ordered_json preflight_json(const PreflightReport& report);

// ---- the contract's git policy, the repository checks and the pull before a run ----
// All blocking: they read files and run git through the hardened layer.

enum class GitPolicy { Never, Ask, Auto };
// "auto" and "ask" as written; every other text is never.
GitPolicy parse_policy(std::string_view text);
std::string_view policy_word(GitPolicy policy);

struct GitSettings {
    std::string hosting;
    std::string remote;
    std::string default_branch;
    std::string branch_policy;
    GitPolicy push = GitPolicy::Never;
    GitPolicy pull = GitPolicy::Never;
    GitPolicy pr = GitPolicy::Never;
    bool operator==(const GitSettings&) const = default;
};
GitSettings git_settings(const lite_contract::LiteContract& contract);

// The git settings of a repository's project file, with the contract's evidence folder.
struct RepoGitSettings {
    GitSettings settings;
    std::string evidence_dir;
};
Result<RepoGitSettings> read_git_settings(const std::filesystem::path& repository);

// What the contract lets a run do with git: an action that is off for any reason is never.
struct GitView {
    std::string hosting;
    std::string remote;  // "", "refused", or the remote with its secrets masked
    std::string default_branch;
    std::string request_label;  // "pull request", "merge request" or ""
    std::optional<std::string> note;
    GitPolicy pull = GitPolicy::Never;
    GitPolicy push = GitPolicy::Never;
    GitPolicy pr = GitPolicy::Never;
    bool operator==(const GitView&) const = default;
};
GitView git_view(const GitSettings& settings);

// None when the remote may be used for a push, pull or request; else the refusal.
std::optional<std::string> check_git_remote(std::string_view remote);
// Refuses a repository whose own .git/config sets anything beyond the allow-list.
std::optional<std::string> check_local_config(const std::filesystem::path& folder);
// Refuses a repository with a remote (or legacy remote file) named exactly like `remote`.
std::optional<std::string> check_remote_not_shadowed(const std::filesystem::path& folder, std::string_view remote);
// The display paths of the other worktrees that have `branch` checked out.
std::vector<std::string> worktrees_with_branch(const std::filesystem::path& folder, std::string_view branch);
bool is_ancestor(const std::filesystem::path& folder, std::string_view a, std::string_view b);

struct PullOutcome {
    enum class Kind { Skipped, UpToDate, Ahead, FastForwarded };
    Kind kind = Kind::Skipped;
    std::string why = {};     // Skipped
    std::string commit = {};  // UpToDate, Ahead
    std::string from = {};    // FastForwarded
    std::string to = {};      // FastForwarded
};
// `Skipped { why: "…" }` and the other variants as the audit log records them.
std::string pull_outcome_text(const PullOutcome& outcome);
// Fetches the default branch from the contract's remote and fast-forwards the local branch;
// never merges, never touches a dirty checkout.
Result<PullOutcome> pull_default_branch(const std::filesystem::path& folder, const GitSettings& settings);

// ---- runs: the registry, the plan hand-over and the shared text rules ----

inline constexpr std::string_view STAGES[] = {"start", "plan", "approval", "build", "test", "review", "verify", "commit"};
inline constexpr std::size_t TITLE_CHARS = 120;
inline constexpr std::size_t CRITERION_CHARS = 600;
inline constexpr std::size_t LABEL_CHARS = 160;
inline constexpr std::size_t PLAN_CHARS = 20000;
inline constexpr std::size_t MAX_CRITERIA = 20;
inline constexpr std::size_t EVENT_MESSAGE_CHARS = 2000;

// One event of a run; the last three fields are optional.
struct LiteEvent {
    std::string ts;
    std::string repo;
    std::string iid;
    std::string stage;
    std::string event;
    std::optional<std::string> verdict = {};
    std::optional<std::string> evidence_path = {};
    std::optional<std::string> message = {};
    bool operator==(const LiteEvent&) const = default;
};

struct PlanProposal {
    std::string plan;
    std::vector<std::string> uac;
    bool operator==(const PlanProposal&) const = default;
};

// The owner's answer to a waiting plan: approve with the plan as confirmed, or reject.
struct PlanDecision {
    bool approve = false;
    PlanProposal proposal = {};
    std::string reason = {};
};

struct RunOutcome {
    enum class Kind { Committed, Blocked, Cancelled, Failed };
    Kind kind = Kind::Failed;
    std::string stage = {};   // blocked, cancelled, failed
    std::string reason = {};  // blocked, failed
    std::string commit = {};  // committed
    std::string branch = {};  // committed
    bool operator==(const RunOutcome&) const = default;
};
// "committed", "blocked", "cancelled" or "failed": the run's final status.
std::string_view outcome_word(const RunOutcome& outcome);

struct LiteRun {
    std::string run_id;
    std::string id;
    std::string title;
    std::string workspace;
    std::string branch;
    std::string worktree;
    std::string task_id;
    std::string status;  // "running", "awaiting_approval", "committed", "blocked", "cancelled", "failed"
    std::string stage;
    std::vector<LiteEvent> events = {};
    std::optional<PlanProposal> proposed = {};
    std::optional<RunOutcome> outcome = {};
    double estimate_usd = 0;
    std::optional<GitView> git = {};
    std::optional<std::string> pushed = {};
    std::optional<std::string> request_url = {};
    std::optional<std::string> git_error = {};
};

// The sending end of a waiting run's one-shot plan channel. Either side closes it: the
// registry when it drops the waiter, the run when it stops waiting.
using PlanWaiter = std::shared_ptr<rt::Channel<PlanDecision>>;

// Every run since launch and the waiters of the runs that wait for a plan decision. A plain
// std::mutex guards it (it is never left poisoned); its holders do in-memory work only.
struct LiteRunRegistry {
    std::map<std::string, LiteRun> runs;
    std::map<std::string, PlanWaiter> plan_waiters;
};
using RegistryGuard = Locked<LiteRunRegistry>::Guard;
[[nodiscard]] RegistryGuard lock_registry();

// Stores the run under its run_id; the run it replaced, if any.
std::optional<LiteRun> insert_run(LiteRunRegistry& registry, LiteRun run);
LiteRun* find_run(LiteRunRegistry& registry, const std::string& run_id);
std::optional<LiteRun> remove_run(LiteRunRegistry& registry, const std::string& run_id);
// A run of exactly this workspace text that is "running" or "awaiting_approval".
bool has_active_run(const LiteRunRegistry& registry, std::string_view workspace);
std::vector<std::string> repo_run_ids(const LiteRunRegistry& registry, std::string_view workspace);
// Drops (and closes) the run's waiter: the waiting run sees the approval withdrawn.
void remove_plan_waiter(LiteRunRegistry& registry, const std::string& run_id);
// Hands the decision to the waiting run; "This run is not waiting for a plan approval." or
// "The run is no longer waiting." when it cannot.
Result<void> deliver_plan_decision(const std::string& run_id, PlanDecision decision);

// Control characters to spaces, white space runs to one space, trimmed, cut to `limit` characters.
std::string one_line(std::string_view text, std::size_t limit);
// The criteria made one line (600), empty ones dropped, 1 to 20 of them; the plan cut to 20000.
Result<PlanProposal> clean_criteria(std::string_view plan, const std::vector<std::string>& criteria);

// The local time with its UTC offset, "2026-12-18T09:30:00+01:00".
std::string local_rfc3339(std::chrono::system_clock::time_point time);

// ---- the records of committed runs ----

inline constexpr const char* RUNS_FILE = "kestrum-lite-runs.json";
inline constexpr std::size_t RUN_RECORDS_CAP = 500;

struct RunRecord {
    std::string run_id;
    std::string workspace;
    std::string id;
    std::string title;
    std::string branch;
    std::string commit;
    std::string committed_at;
    std::optional<std::string> pushed = {};
    std::optional<std::string> request_url = {};
    std::optional<std::string> pushed_remote = {};
    bool operator==(const RunRecord&) const = default;
};

// The file's text: the records pretty-printed with two spaces, absent fields as null, no final
// line feed; "[]" for none.
std::string records_text(const std::vector<RunRecord>& records);
// The read form: an array of objects or arrays; a repeated key is an error.
Result<std::vector<RunRecord>> parse_run_records(std::string_view text);
// Never fails: a missing, unreadable or malformed file gives no records.
std::vector<RunRecord> load_run_records(const std::filesystem::path& path);
// Replaces the record with the same run_id (or adds it) at the end, keeps the newest 500, and
// writes the file whole; a file that cannot be read as records is left untouched.
Result<void> save_run_record(const std::filesystem::path& path, const RunRecord& record);
Result<std::filesystem::path> runs_file_path(shell::App& app);

// ---- the run view ----

// The event's members; absent optional ones are left out, or written as null when `nulls`.
nlohmann::ordered_json event_json(const LiteEvent& event, bool nulls);
void policy_json(nlohmann::ordered_json& object, std::string_view key, GitPolicy policy);
nlohmann::ordered_json run_view_json(const LiteRun& run);
// The registered run, else the view rebuilt from its record.
Result<LiteRun> run_view(shell::App& app, const std::string& run_id);

struct FoundRecord {
    std::filesystem::path folder;
    RunRecord record;
    GitSettings settings;
    std::string evidence_dir;
};
Result<FoundRecord> find_run_record(shell::App& app, const std::string& run_id);
LiteRun clone_run(const LiteRun& run);
LiteRun run_from_record(const RunRecord& record, std::optional<GitView> git);
// "kestrum-lite-run" with the registered run's view; nothing when it is not registered.
void publish_run(shell::App& app, const std::string& run_id);

// ---- the run's context, its host and its acceptance file ----

struct StartContext {
    std::string id;
    std::string slug;
    std::string title;
    std::string description;
    std::filesystem::path repository;
    lite_contract::LiteContract contract;
    security_settings::ModelTiers models;
    std::string kind;
};

struct UacResult {
    std::string status;  // "PASS", "FAIL", "BLOCKED", "PENDING"
    std::string note;
};

// What the acceptance file is rendered from.
struct AcceptanceRecord {
    std::string id;
    std::string title;
    std::string name;
    std::string branch;
    std::string started;
    std::string description;
    std::string plan = {};
    std::vector<std::string> criteria = {};
    std::vector<std::string> gates = {};
    std::map<int, UacResult> results = {};
};

enum class Role { Planner, Builder, Reviewer, Verifier };
std::string_view role_name(Role role);

struct RunContext;

// How a project command (a test gate) ended: its exit code when it exited by itself, none
// when a signal ended it; `cancelled` when the run's cancellation stopped it.
struct GateExit {
    std::optional<std::int32_t> code = {};
    bool cancelled = false;
};
using GateLineSink = std::function<void(std::string line)>;

// How a run reaches the rest of the application; the tests put their own in its place.
class RunHost {
public:
    virtual ~RunHost() = default;
    // One role call in the run's worktree: the reply, or the engine's failure text.
    virtual Result<std::string> run_role_call(const RunContext& run, const std::string& system_prompt, const std::string& user_prompt,
                                              const std::string& model, Role role, bool editing) = 0;
    // Waits for the owner's decision on the proposed plan; none when the waiter was dropped
    // or the run's cancellation fired first.
    virtual std::optional<PlanDecision> await_approval(const RunContext& run, const std::string& plan,
                                                       const std::vector<std::string>& criteria) = 0;
    // The run's event sink: registry, interface and task progress.
    virtual void publish_event(const RunContext& run, const LiteEvent& event) = 0;
    // Runs the approved project command `key` of the run's repository in its worktree, each
    // output line to `sink`; the reason it did not run as the failure.
    virtual Result<GateExit> run_project_command(const RunContext& run, const std::string& key, const GateLineSink& sink) = 0;
};

// ---- evidence ----

inline constexpr std::string_view GATE_STATUSES[] = {"PASS", "FAIL", "SKIPPED", "MISSING", "ADVISORY"};
inline constexpr std::string_view UAC_STATUSES[] = {"PASS", "FAIL", "BLOCKED", "PENDING"};

// One test gate of the latest gate run.
struct GateResult {
    std::string step;
    std::string status;  // "PASS" or "FAIL" as runs write them
    std::string cmd;
    std::vector<std::string> tail = {};
    std::optional<std::int32_t> exit = {};
    double seconds = 0;
    bool operator==(const GateResult&) const = default;
};

// A criterion's status: "UAC-n", its status and its note ("PENDING" and "" without a result).
struct CriterionStatus {
    std::string id;
    std::string status;
    std::string note;
    bool operator==(const CriterionStatus&) const = default;
};
using IdStatus = std::pair<std::string, std::string>;

// ---- guards ----

// Relative path ("/" between segments) to the SHA-256 of a file, "symlink:{target}", or the
// kind of an entry that is never read ("fifo", "socket", "device").
using FileFingerprints = std::map<std::string, std::string>;

// One entry of the main folder as its own status gives it; folders only by their presence.
struct FileStamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::uint64_t size = 0;
    std::uint8_t kind = 0;  // 0 file or other, 1 folder, 2 symbolic link
    bool operator==(const FileStamp&) const = default;
};
using MainFolderSnapshot = std::map<std::string, FileStamp>;

// The default branch's commit, HEAD's commit and HEAD's branch of the main folder.
struct MainGitState {
    std::optional<std::string> default_commit = {};
    std::optional<std::string> head_commit = {};
    std::optional<std::string> head_branch = {};
    bool operator==(const MainGitState&) const = default;
};

struct RunContext {
    std::string run_key;
    std::string id;
    std::string title;
    std::string description;
    std::string slug;
    std::string kind;
    std::string branch;
    std::filesystem::path repository;
    lite_contract::LiteContract contract;
    security_settings::ModelTiers models;
    std::string evidence_dir;     // relative to the worktree
    std::string acceptance_path;  // relative to the worktree
    RunHost* host = nullptr;
    std::stop_token stop;  // the run's cancellation
    std::vector<LiteEvent> events = {};
    std::filesystem::path worktree;  // planned, then canonical once made
    std::string base_commit = {};
    std::filesystem::path git_dir = {};
    std::string git_file_text = {};
    std::set<std::string> created_files = {};
    AcceptanceRecord acceptance;
    std::vector<GateResult> gate_results = {};
    // Taken right after the worktree was made; never refreshed.
    MainFolderSnapshot baseline_snapshot = {};
    MainGitState baseline_git = {};
};

std::string branch_name(const StartContext& start);
std::filesystem::path worktree_path(const StartContext& start);
// The context of a run about to begin, with its derived names and first acceptance record.
RunContext make_run_context(const StartContext& start, std::string run_key, RunHost& host, std::stop_token stop);

std::string sanitize_block(std::string_view text);
std::string render_acceptance(const AcceptanceRecord& record);
// Written without following links, whole or not at all.
Result<void> write_acceptance_file(const RunContext& run);

// ---- events, roles and the pipeline ----

// Makes the event, hands it to the host's sink and rewrites the run's "events.jsonl". Never fails.
void emit_event(RunContext& run, std::string_view stage, std::string_view event, std::optional<std::string> verdict = std::nullopt,
                std::optional<std::string> evidence_path = std::nullopt, std::optional<std::string> message = std::nullopt);
// Emits "blocked" with the reason and returns the blocked outcome.
RunOutcome blocked(RunContext& run, std::string_view stage, std::string reason);
// One compact JSON line with its line feed; none when it cannot be written.
std::optional<std::string> event_line(const LiteEvent& event);
// 5 + floor(index × 95 / 8) for the stage; 5 for an unknown one.
int stage_progress(std::string_view stage);
// "{stage} {event}: {message}" cut to 160 characters.
std::string progress_label(const LiteEvent& event);

inline constexpr std::string_view CORE_RULES =
    "Kestrum Lite core rules:\n- No destructive database behaviour of any kind (no DROP, TRUNCATE, broad DELETE, flush, reset, teardown, "
    "restoring a dump, creating or dropping databases).\n- Never claim done with a pending or unverified criterion.\n- Mirror the existing "
    "patterns of this repository: read similar code before writing new code.\n- Never write credentials, tokens or keys into any file.";
std::string planner_prompt(std::string_view name, std::string_view gates);
std::string reviewer_prompt(std::string_view name);
inline constexpr std::string_view VERIFIER_PROMPT =
    "Role: verifier. You prove each acceptance criterion from the evidence. You only read (Read, Glob, Grep in the current folder). Never "
    "PASS a criterion without direct evidence in the files.";

// "kestrum-lite-{run key}-{role}-{32 hex digits}": a new engine conversation per call.
std::string session_name(std::string_view run_key, Role role);
// One role call raced against the run's cancellation (looked at first): the reply, or the
// cancelled or failed outcome after its event.
std::variant<std::string, RunOutcome> run_role(RunContext& run, std::string_view stage, Role role, const std::string& system_prompt,
                                               const std::string& user_prompt);

// ---- evidence files ----

// The local time as "%Y-%m-%d %H:%M".
std::string evidence_timestamp();
// results.json as written: two-space indentation, keys sorted at every level, a final line feed.
std::string results_json_text(const RunContext& run, std::string_view when);
std::string summary_text(const RunContext& run, std::string_view when);
// The codes of a results.json value and of a SUMMARY.md text, in checking order, each once.
std::vector<std::string> validate_results(const nlohmann::json& results);
std::vector<std::string> validate_summary(std::string_view text);
// Builds results.json and SUMMARY.md, checks both, and only then writes them (never through
// a link, each whole or not at all).
Result<void> write_evidence(const RunContext& run);

// Every "UAC-n: STATUS" line of a text: first-appearance order, the last status wins.
std::vector<IdStatus> parse_uac_status_lines(std::string_view text);
CriterionStatus criterion_status(const std::map<int, UacResult>& results, std::uint32_t n);
std::vector<CriterionStatus> criteria_statuses(const std::map<int, UacResult>& results, std::uint32_t first, std::uint32_t last);
std::vector<IdStatus> without_notes(const std::vector<CriterionStatus>& statuses);
// "PASS", "FAIL" or "BLOCKED" over the run's criteria.
std::string uac_verdict(const RunContext& run);
std::vector<std::string> unpassed_criteria(const std::vector<IdStatus>& statuses);
bool lacks_number(const std::vector<std::uint32_t>& numbers, std::uint32_t n);

// git in the run's worktree, its git folder and work tree named before the arguments.
Result<std::string> git_in_worktree(const std::filesystem::path& git_dir, const std::filesystem::path& worktree,
                                    const std::vector<std::string>& args);
Result<bool> git_has_output(const Result<std::string>& result);
Result<std::string> git_trimmed(const Result<std::string>& result);
bool path_exists(const std::filesystem::path& folder, std::string_view relative);
// ":(literal){path}" for each path that exists in the worktree, in order.
std::vector<std::string> literal_pathspecs(const std::vector<std::string>& paths, const std::filesystem::path& worktree);

// ---- guards ----

// ".torvan", the acceptance folder and the run's evidence folder.
std::vector<std::string> owned_paths(const RunContext& run);
FileFingerprints fingerprint_paths(const std::filesystem::path& worktree, const std::vector<std::string>& relative);
// At most 10 keys, sorted, that only one map holds or whose fingerprints differ.
std::vector<std::string> changed_paths(const FileFingerprints& before, const FileFingerprints& after);
MainFolderSnapshot main_folder_snapshot(const std::filesystem::path& folder);
MainGitState main_git_state(const std::filesystem::path& folder, std::string_view default_branch);
// None when the main folder, its branches, the worktree's link and branch are as they were.
std::optional<RunOutcome> run_guard(RunContext& run, std::string_view stage);

// ---- build, test, review, verify, commit ----

inline constexpr std::size_t GATE_LOG_LINES = 200000;
inline constexpr std::size_t GATE_TAIL_LINES = 30;
inline constexpr std::size_t GATE_TAIL_CHARS = 500;
inline constexpr int REVIEW_PASSES = 3;
inline constexpr std::size_t REVIEW_DIFF_CHARS = 60000;
// The identity of a commit in a repository that names no author address of its own.
inline constexpr const char* COMMIT_NAME = "QIR Kestrum Lite";
inline constexpr const char* COMMIT_EMAIL = "kestrum-lite@qir-desktop.invalid";

std::set<std::string> untracked_files(const std::filesystem::path& git_dir, const std::filesystem::path& worktree, bool include_ignored);
bool is_left_over_file(const RunContext& run, std::string_view path);
std::string builder_prompt(const RunContext& run);
std::optional<RunOutcome> build_stage(RunContext& run, std::string_view label, std::string_view extra);
// The failing gates' names, or the ending.
std::variant<std::vector<std::string>, RunOutcome> run_gates(RunContext& run, std::string_view label);
std::optional<RunOutcome> test_stage(RunContext& run, std::string_view label);

struct ReviewVerdict {
    std::string text;
    bool clean = false;
    bool operator==(const ReviewVerdict&) const = default;
};
ReviewVerdict review_verdict(std::string_view reply);
std::string review_diff_text(const RunContext& run);
std::optional<RunOutcome> review_stage(RunContext& run);

// What the verifier's answer says of each criterion 1..count; unmarked ones get the default note.
struct VerifierMarks {
    std::map<int, UacResult> results;
    std::vector<std::uint32_t> marked;
};
VerifierMarks parse_verifier_answer(std::string_view reply, std::uint32_t count, std::string_view default_note);
std::optional<RunOutcome> verify_stage(RunContext& run);
std::string commit_message(const RunContext& run);
// The new commit id, or the ending.
std::variant<std::string, RunOutcome> commit_stage(RunContext& run);

// The criteria lines of a planner's reply, made one line; at most 20.
std::vector<std::string> criteria_from_text(std::string_view section);
// The new commit id, or the outcome that ended the run.
std::variant<std::string, RunOutcome> run_pipeline(RunContext& run);

// ---- the run wrapper, the start and the tasks of runs ----

// The task manager's operations, installed at start-up (the task list lives in a layer that
// includes this one).
struct TaskCalls {
    std::function<Result<std::pair<std::string, std::stop_source>>(shell::App&, const std::string& title, const std::string& text,
                                                                   const std::filesystem::path& repository)>
        register_task;
    std::function<void(shell::App&, const std::string& id, const std::filesystem::path& worktree, const std::string& branch)> record_worktree;
    // The task's current status; none when the task manager does not know it.
    std::function<std::optional<std::string>(shell::App&, const std::string& id)> status;
    std::function<void(shell::App&, const std::string& id, int progress, const std::string& label)> update_progress;
    std::function<void(shell::App&, const std::string& id, const std::string& status, const std::string& result, const std::string& error)>
        finish;
    std::function<Result<void>(shell::App&, const std::string& id)> cancel;
};
void set_task_calls(TaskCalls calls);

// Held armed by a run from its first step; dropped armed (an exception, an early return), it
// ends the run as failed and finishes its task.
class RunGuard {
public:
    RunGuard(shell::App& app, std::string run_id, std::string task_id);
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    void disarm() { m_armed = false; }

private:
    shell::App& m_app;
    std::string m_run_id;
    std::string m_task_id;
    bool m_armed = true;
};

// The outcome's one-line summary: the task's result or error.
std::string outcome_text(const RunOutcome& outcome, std::string_view worktree);
// The background body of a run: context, pipeline, then the outcome recorded everywhere.
void run_and_record(shell::App& app, const StartContext& start, const GitSettings& git, const std::string& run_key, const std::string& task_id,
                    std::stop_source cancel);

// Fires the cancellation of the run's task; "No such run." for an unknown run, the task
// manager's text for a task that already ended.
Result<void> cancel_run(shell::App& app, const std::string& run_id);

// ---- push and requests ----

std::optional<std::string> check_own_branch(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
std::optional<std::string> check_push(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
struct Pushed {
    std::string remote;  // as shown
    std::string branch;
    std::string commit;
};
// Blocking: pushes exactly the recorded commit to the run's branch on the contract's remote.
Result<Pushed> push_branch(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
// Confirmed by the owner, audited, recorded and announced.
Result<RunRecord> push_run(shell::App& app, const std::string& run_id);

using lite_git::RemoteRepo;
Result<RemoteRepo> check_request(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record);
std::string request_title(const RunRecord& record);
std::string request_body(const RunRecord& record, std::string_view evidence_dir);
// The hosting tool's arguments ("gh" for GitHub, "glab" otherwise).
std::vector<std::string> request_arguments(const GitSettings& settings, const RemoteRepo& repo, const RunRecord& record,
                                           std::string_view evidence_dir);
// Blocking: the request's link, or the refusal.
Result<std::string> open_request(const std::filesystem::path& folder, const GitSettings& settings, const RunRecord& record,
                                 const std::filesystem::path& tool, std::string_view evidence_dir,
                                 std::chrono::seconds limit = std::chrono::seconds(120));
Result<RunRecord> request_run(shell::App& app, const std::string& run_id);

std::string title_slug(std::string_view title);
std::string next_run_id(const std::filesystem::path& repository, std::string_view acceptance_dir, const std::vector<std::string>& registry_ids);
std::string pull_description(std::string_view workspace, const GitSettings& settings);
// Checks, the pull when the contract asks for one, the registry entry and the task; the run
// itself goes on in the background.
Result<LiteRun> start_run(shell::App& app, std::string_view workspace, std::string_view title, std::string_view description,
                          const std::optional<std::string>& kind);

}  // namespace qir::kestrum_lite
