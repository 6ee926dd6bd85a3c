#pragma once
// The runs since launch: their shared records (event, plan, outcome, run), the registry with the
// owner's plan hand-over, the text rules every run applies to owner and model texts, and the
// run's JSON view.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/records.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::rt {
template <class T>
class Channel;
}

namespace qir::shell {
class App;
}

namespace qir::kestrum::lite {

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
// Whether the run is "running" or "awaiting_approval".
bool is_active(const LiteRun& run);
// A run of exactly this workspace text that is active.
bool has_active_run(const LiteRunRegistry& registry, std::string_view workspace);
// Ends the run with the outcome unless it has ended already: the first end (the run's own, or
// a cancel that did not wait for the run to notice) is the one kept. Drops its plan waiter
// either way. True when this call ended it, or when the registry no longer holds it.
bool end_run(LiteRunRegistry& registry, const std::string& run_id, const RunOutcome& outcome);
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

}  // namespace qir::kestrum::lite
