#pragma once
// One run from a fresh worktree onwards: its context and acceptance file, the host through which
// it reaches the application, its events, its agent role calls, and the stages before the build
// (the worktree, the plan and the owner's approval).
#include "core/result.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/snapshots.hpp"
#include "kestrum/repo/contract.hpp"
#include "protection/security_settings.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qir::kestrum::lite {

struct StartContext {
    std::string id;
    std::string slug;
    std::string title;
    std::string description;
    std::filesystem::path repository;
    repo::LiteContract contract;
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

struct RunContext {
    std::string run_key;
    std::string id;
    std::string title;
    std::string description;
    std::string slug;
    std::string kind;
    std::string branch;
    std::filesystem::path repository;
    repo::LiteContract contract;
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

// The criteria lines of a planner's reply, made one line; at most 20.
std::vector<std::string> criteria_from_text(std::string_view section);

// ---- the stages before the build ----

// The worktree on a new branch from the default branch, the guards' baseline and the first
// acceptance file; the outcome that stopped the run, or none.
std::optional<RunOutcome> start_stage(RunContext& run);
// The planner's proposal: the plan text and its criteria.
struct Plan {
    std::string text;
    std::vector<std::string> criteria;
};
std::variant<Plan, RunOutcome> plan_stage(RunContext& run);
// Waits for the owner's decision and writes the approved plan into the acceptance file.
std::optional<RunOutcome> approval_stage(RunContext& run, const Plan& plan);

}  // namespace qir::kestrum::lite
