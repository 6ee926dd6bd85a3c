// The registry of runs since launch, the plan hand-over between the owner and a waiting run,
// the text rules every run applies to owner and model texts, and the run's JSON view.
#include "kestrum/lite/registry.hpp"

#include "core/unicode.hpp"
#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/records.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "protection/fs_scope.hpp"
#include "rt/channel.hpp"
#include "shell/app.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr const char* NOT_WAITING = "This run is not waiting for a plan approval.";
constexpr const char* NO_LONGER_WAITING = "The run is no longer waiting.";
constexpr const char* NO_CRITERION = "an approved plan needs at least one acceptance criterion";
constexpr const char* TOO_MANY_CRITERIA = "at most {} criteria per run";
constexpr const char* NO_RECORD =
    "QIR acts only on a branch one of its own Kestrum Lite runs committed, and it has no record of this run.";

Locked<LiteRunRegistry>& registry() {
    static auto* registry = new Locked<LiteRunRegistry>();  // lives to the end of the process
    return *registry;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

Ordered text_or_null(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

Ordered outcome_json(const RunOutcome& outcome) {
    Ordered out = Ordered::object();
    out["status"] = outcome_word(outcome);
    if (outcome.kind == RunOutcome::Kind::Committed) {
        out["commit"] = outcome.commit;
        out["branch"] = outcome.branch;
        return out;
    }
    out["stage"] = outcome.stage;
    if (outcome.kind != RunOutcome::Kind::Cancelled) out["reason"] = outcome.reason;
    return out;
}

Ordered git_json(const GitView& view) {
    Ordered out = Ordered::object();
    out["hosting"] = view.hosting;
    out["remote"] = view.remote;
    out["default_branch"] = view.default_branch;
    policy_json(out, "pull", view.pull);
    policy_json(out, "push", view.push);
    policy_json(out, "pr", view.pr);
    out["request_label"] = view.request_label;
    out["note"] = text_or_null(view.note);
    return out;
}

}  // namespace

std::string_view outcome_word(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case RunOutcome::Kind::Committed: return "committed";
        case RunOutcome::Kind::Blocked: return "blocked";
        case RunOutcome::Kind::Cancelled: return "cancelled";
        case RunOutcome::Kind::Failed: break;
    }
    return "failed";
}

RegistryGuard lock_registry() { return registry().lock(); }

std::optional<LiteRun> insert_run(LiteRunRegistry& registry, LiteRun run) {
    std::optional<LiteRun> replaced;
    if (auto found = registry.runs.find(run.run_id); found != registry.runs.end()) replaced = std::move(found->second);
    std::string key = run.run_id;
    registry.runs.insert_or_assign(std::move(key), std::move(run));
    return replaced;
}

LiteRun* find_run(LiteRunRegistry& registry, const std::string& run_id) {
    auto found = registry.runs.find(run_id);
    return found == registry.runs.end() ? nullptr : &found->second;
}

std::optional<LiteRun> remove_run(LiteRunRegistry& registry, const std::string& run_id) {
    auto node = registry.runs.extract(run_id);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
}

bool is_active(const LiteRun& run) { return run.status == "running" || run.status == "awaiting_approval"; }

bool has_active_run(const LiteRunRegistry& registry, std::string_view workspace) {
    return std::ranges::any_of(registry.runs, [&](const auto& entry) { return entry.second.workspace == workspace && is_active(entry.second); });
}

bool end_run(LiteRunRegistry& registry, const std::string& run_id, const RunOutcome& outcome) {
    remove_plan_waiter(registry, run_id);
    LiteRun* run = find_run(registry, run_id);
    if (!run) return true;
    if (!is_active(*run)) return false;
    run->status = std::string(outcome_word(outcome));
    run->proposed.reset();
    run->outcome = outcome;
    return true;
}

std::vector<std::string> repo_run_ids(const LiteRunRegistry& registry, std::string_view workspace) {
    std::vector<std::string> ids;
    for (const auto& [key, run] : registry.runs)
        if (run.workspace == workspace) ids.push_back(run.id);
    return ids;
}

void remove_plan_waiter(LiteRunRegistry& registry, const std::string& run_id) {
    auto node = registry.plan_waiters.extract(run_id);
    if (node && node.mapped()) node.mapped()->close();
}

Result<void> deliver_plan_decision(const std::string& run_id, PlanDecision decision) {
    auto held = lock_registry();
    LiteRun* run = find_run(*held, run_id);
    if (!run || run->status != "awaiting_approval") return fail(NOT_WAITING);
    auto node = held->plan_waiters.extract(run_id);
    if (!node || !node.mapped()) return fail(NOT_WAITING);
    PlanWaiter waiter = std::move(node.mapped());
    // The run closes the channel when it stops waiting, so a refused send means nobody listens.
    bool sent = waiter->send(std::move(decision));
    waiter->close();
    if (!sent) return fail(NO_LONGER_WAITING);
    return {};
}

std::string one_line(std::string_view text, std::size_t limit) {
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = unicode::decode_at(text, at);
        if (decoded.cp && is_control(*decoded.cp)) spaced += ' ';
        else spaced.append(text.substr(at, decoded.length));
        at += decoded.length;
    }
    std::string joined;
    std::size_t at = 0;
    while (at < spaced.size()) {
        if (std::size_t space = unicode::white_space_at(spaced, at)) {
            at += space;
            continue;
        }
        std::size_t end = at;
        while (end < spaced.size() && unicode::white_space_at(spaced, end) == 0) end += unicode::decode_at(spaced, end).length;
        if (!joined.empty()) joined += ' ';
        joined.append(spaced, at, end - at);
        at = end;
    }
    return std::string(unicode::first_chars(joined, limit));
}

Result<PlanProposal> clean_criteria(std::string_view plan, const std::vector<std::string>& criteria) {
    PlanProposal proposal;
    for (const std::string& criterion : criteria) {
        std::string line = one_line(criterion, CRITERION_CHARS);
        if (!line.empty()) proposal.uac.push_back(std::move(line));
    }
    if (proposal.uac.empty()) return fail(NO_CRITERION);
    if (proposal.uac.size() > MAX_CRITERIA) return fail(fmt::format(TOO_MANY_CRITERIA, MAX_CRITERIA));
    proposal.plan = std::string(unicode::first_chars(plan, PLAN_CHARS));
    return proposal;
}

std::string local_rfc3339(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 60, offset % 60);
}

Ordered event_json(const LiteEvent& event, bool nulls) {
    Ordered out = Ordered::object();
    out["ts"] = event.ts;
    out["repo"] = event.repo;
    out["iid"] = event.iid;
    out["stage"] = event.stage;
    out["event"] = event.event;
    auto optional = [&](const char* key, const std::optional<std::string>& value) {
        if (value) out[key] = *value;
        else if (nulls) out[key] = nullptr;
    };
    optional("verdict", event.verdict);
    optional("evidence_path", event.evidence_path);
    optional("message", event.message);
    return out;
}

void policy_json(Ordered& object, std::string_view key, GitPolicy policy) { object[std::string(key)] = policy_word(policy); }

Ordered run_view_json(const LiteRun& run) {
    Ordered out = Ordered::object();
    out["run_id"] = run.run_id;
    out["id"] = run.id;
    out["title"] = run.title;
    out["workspace"] = run.workspace;
    out["branch"] = run.branch;
    out["worktree"] = run.worktree;
    out["task_id"] = run.task_id;
    out["status"] = run.status;
    out["stage"] = run.stage;
    Ordered events = Ordered::array();
    for (const LiteEvent& event : run.events) events.push_back(event_json(event, true));
    out["events"] = std::move(events);
    if (run.proposed) out["proposed"] = Ordered{{"plan", run.proposed->plan}, {"uac", run.proposed->uac}};
    else out["proposed"] = nullptr;
    out["outcome"] = run.outcome ? outcome_json(*run.outcome) : Ordered(nullptr);
    out["estimate_usd"] = run.estimate_usd;
    out["git"] = run.git ? git_json(*run.git) : Ordered(nullptr);
    out["pushed"] = text_or_null(run.pushed);
    out["request_url"] = text_or_null(run.request_url);
    out["git_error"] = text_or_null(run.git_error);
    return out;
}

LiteRun clone_run(const LiteRun& run) { return run; }

LiteRun run_from_record(const RunRecord& record, std::optional<GitView> git) {
    LiteRun run;
    run.run_id = record.run_id;
    run.id = record.id;
    run.title = record.title;
    run.workspace = record.workspace;
    run.branch = record.branch;
    run.worktree = repo::display_path(fs::path(record.workspace) / repo::WORKTREES_DIR / record.id);
    run.status = "committed";
    run.stage = "commit";
    run.outcome = RunOutcome{.kind = RunOutcome::Kind::Committed, .commit = record.commit, .branch = record.branch};
    run.git = std::move(git);
    run.pushed = record.pushed;
    run.request_url = record.request_url;
    return run;
}

Result<FoundRecord> find_run_record(shell::App& app, const std::string& run_id) {
    fs::path path = TRY(runs_file_path(app));
    auto records = load_run_records(path);
    auto found = std::ranges::find(records, run_id, &RunRecord::run_id);
    if (found == records.end()) return fail(NO_RECORD);
    auto folder = repo::resolve_workspace(found->workspace, fs_scope::allowed_roots(app));
    if (!folder) return fail(folder.error().message);
    auto git = TRY(read_git_settings(*folder));
    return FoundRecord{*folder, *found, git.settings, git.evidence_dir};
}

Result<LiteRun> run_view(shell::App& app, const std::string& run_id) {
    {
        auto held = lock_registry();
        if (const LiteRun* run = find_run(*held, run_id)) return clone_run(*run);
    }
    auto found = TRY(find_run_record(app, run_id));
    return run_from_record(found.record, git_view(found.settings));
}

void publish_run(shell::App& app, const std::string& run_id) {
    std::optional<LiteRun> copy;
    {
        auto held = lock_registry();
        if (const LiteRun* run = find_run(*held, run_id)) copy = clone_run(*run);
    }
    if (!copy) return;
    try {
        app.events().emit_ordered("kestrum-lite-run", run_view_json(*copy));
    } catch (const std::exception&) {
        // A view that cannot be written is not sent; the run goes on.
    }
}

}  // namespace qir::kestrum::lite
