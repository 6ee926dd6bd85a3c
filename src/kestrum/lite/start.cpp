// The start of a run (its checks, the pull before it, its id, branch and task), the host
// through which a running run reaches the application, and the wrapper that records how the
// run ended wherever it must be seen: registry, records file, audit log and task.
#include "kestrum/lite/start.hpp"

#include "core/pattern.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/preflight.hpp"
#include "kestrum/lite/push.hpp"
#include "kestrum/lite/records.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/run.hpp"
#include "kestrum/lite/stages.hpp"
#include "kestrum/pipeline/child.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "mcp/update_hold.hpp"
#include "protection/fs_scope.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_change.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;
using Progress = rt::Channel<std::pair<int, std::string>>;

constexpr const char* NO_TITLE = "Give the change a title.";
constexpr const char* BAD_KIND = "The branch type must be one of {}.";
constexpr std::string_view KINDS[] = {"feat", "fix", "chore", "docs", "refactor", "test"};
constexpr const char* CANT_START = "Kestrum Lite can't start: {}";
constexpr const char* CANT_START_AFTER_PULL = "Kestrum Lite can't start after the pull: {}";
constexpr const char* NO_CONTRACT = "project.yml could not be read";
constexpr const char* ALREADY_PULLING = "Kestrum Lite is already pulling this repo for another start; wait for it to finish.";
constexpr const char* ALREADY_ACTIVE = "A Kestrum Lite run is already active in this repo; finish or cancel it first.";
constexpr const char* PULL_REFUSED = "Kestrum Lite can't start: the pull before the run was refused: {}";
constexpr const char* GIT_SETTINGS_CHANGED =
    "Kestrum Lite can't start: the pulled commits changed environment.git in project.yml (remote or push / pull / request policy). Review "
    "the change, then start again.";
constexpr const char* PULL_DESCRIPTION =
    "fetch \"{0}\" from \"{1}\" and fast-forward your local \"{0}\" in \"{2}\" before Kestrum Lite starts. QIR only fast-forwards and never merges";
constexpr const char* NO_TASK_MANAGER = "The background task list is not available.";
constexpr const char* NO_SUCH_RUN = "No such run.";
constexpr const char* STOPPED_UNEXPECTEDLY = "the run stopped unexpectedly";
constexpr const char* STOPPED_TASK_ERROR = "Kestrum Lite stopped unexpectedly; the worktree is kept.";
constexpr const char* RECORD_FAILED = "QIR could not record this run, so it will not push it: {}";
constexpr std::size_t DESCRIPTION_CHARS = 8000;
constexpr std::size_t SLUG_CHARS = 40;

TaskCalls& task_calls() {
    static auto* calls = new TaskCalls();
    return *calls;
}

// The repositories that a start is pulling at this moment.
Locked<std::set<std::string>>& pulling() {
    static auto* set = new Locked<std::set<std::string>>();
    return *set;
}

// The pulling mark of one repository, taken out of the set on every way out.
class PullMark {
public:
    explicit PullMark(std::string workspace) : m_workspace(std::move(workspace)) { m_held = pulling().lock()->insert(m_workspace).second; }
    ~PullMark() {
        if (m_held) pulling().lock()->erase(m_workspace);
    }
    PullMark(const PullMark&) = delete;
    PullMark& operator=(const PullMark&) = delete;
    bool held() const { return m_held; }

private:
    std::string m_workspace;
    bool m_held = false;
};

// The run number of a name "L-<n>-…", or none.
std::optional<std::uint64_t> run_number(std::string_view name) {
    static const pattern::Pattern pattern(R"(\AL-([1-9][0-9]{0,8})-)");
    auto match = pattern.find(name);
    if (!match) return std::nullopt;
    return std::stoull(std::string(match->group(1)));
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    return names;
}

// Every name that may carry a run number in the repository, shaped as "L-<n>-…".
std::vector<std::string> run_names(const fs::path& repository, std::string_view acceptance_dir) {
    std::vector<std::string> names = folder_names(repository / std::string(acceptance_dir));
    for (std::string& name : folder_names(repository / repo::WORKTREES_DIR)) names.push_back(name + "-");
    const std::string branches = repo::git_local(repository, {"for-each-ref", "--format=%(refname:short)", "refs/heads/"}).value_or("");
    for (std::string_view rest = branches; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = unicode::trim_white_space(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (std::size_t slash = line.find('/'); slash != std::string_view::npos) names.emplace_back(line.substr(slash + 1));
    }
    return names;
}

std::string id_after(const std::vector<std::string>& names, const std::vector<std::string>& registry_ids) {
    std::uint64_t highest = 0;
    for (const std::string& name : names) highest = std::max(highest, run_number(name).value_or(0));
    for (const std::string& id : registry_ids) highest = std::max(highest, run_number(id + "-").value_or(0));
    return fmt::format("L-{}", highest + 1);
}

std::string task_status_word(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case RunOutcome::Kind::Committed: return "completed";
        case RunOutcome::Kind::Cancelled: return "cancelled";
        case RunOutcome::Kind::Blocked:
        case RunOutcome::Kind::Failed: break;
    }
    return "failed";
}

// The run host of the application: the Claude Code engine in pipeline mode, the registry's
// plan waiter, and the event sink that feeds the registry, the interface and the task.
class AppRunHost final : public RunHost {
public:
    AppRunHost(shell::App& app, std::shared_ptr<Progress> progress) : m_app(app), m_progress(std::move(progress)) {}

    Result<std::string> run_role_call(const RunContext& run, const std::string& system_prompt, const std::string& user_prompt,
                                      const std::string& model, Role role, bool editing) override {
        const std::string session = session_name(run.run_key, role);
        cli_llm::clear_cli_sessions(session);
        cli_llm::ClaudeRunInputs inputs{.system_prompt = system_prompt,
                                        .prompt = user_prompt,
                                        .conversation_key = session,
                                        .model = model,
                                        .effort = "",
                                        .extra_folders = {},
                                        .pipeline_folder = run.worktree.string(),
                                        .writable = editing,
                                        .stop = run.stop};
        auto reply = cli_llm::run_claude_cli(m_app, inputs);
        cli_llm::clear_cli_sessions(session);
        return reply;
    }

    std::optional<PlanDecision> await_approval(const RunContext& run, const std::string& plan, const std::vector<std::string>& criteria) override {
        auto waiter = std::make_shared<rt::Channel<PlanDecision>>();
        {
            auto held = lock_registry();
            remove_plan_waiter(*held, run.run_key);
            held->plan_waiters[run.run_key] = waiter;
            if (LiteRun* registered = find_run(*held, run.run_key)) {
                registered->status = "awaiting_approval";
                registered->proposed = PlanProposal{plan, criteria};
            }
        }
        publish_run(m_app, run.run_key);
        auto decision = waiter->recv(run.stop);
        waiter->close();  // a decision delivered from now on finds nobody listening
        {
            auto held = lock_registry();
            if (auto found = held->plan_waiters.find(run.run_key); found != held->plan_waiters.end() && found->second == waiter)
                held->plan_waiters.erase(found);
            if (LiteRun* registered = find_run(*held, run.run_key)) {
                registered->status = "running";
                registered->proposed.reset();
            }
        }
        publish_run(m_app, run.run_key);
        return decision;
    }

    void publish_event(const RunContext& run, const LiteEvent& event) override {
        {
            auto held = lock_registry();
            if (LiteRun* registered = find_run(*held, run.run_key)) {
                registered->stage = event.stage;
                registered->events.push_back(event);
            }
        }
        try {
            nlohmann::ordered_json payload = {{"run_id", run.run_key}, {"event", event_json(event, false)}};
            m_app.events().emit_ordered("kestrum-lite-event", payload);
        } catch (const std::exception&) {
            // An event the interface cannot be sent is still in the registry and the events file.
        }
        publish_run(m_app, run.run_key);
        m_progress->send({stage_progress(event.stage), progress_label(event)});
    }

    Result<GateExit> run_project_command(const RunContext& run, const std::string& key, const GateLineSink& sink) override {
        auto exit = TRY(pipeline::run_project_command(m_app, repo::display_path(run.repository), run.worktree, key, sink, run.stop));
        return GateExit{.code = exit.code, .cancelled = exit.cancelled};
    }

private:
    shell::App& m_app;
    std::shared_ptr<Progress> m_progress;
};

// Hands each progress pair to the task, unless the task has already finished.
// The wait for the next step holds nothing: the run's last steps may come after its own hold.
void forward_progress(shell::App& app, shell::AppLife& life, const std::string& task_id, const std::shared_ptr<Progress>& progress) {
    while (auto pair = progress->recv()) {
        auto hold = life.hold();
        if (!hold) return;
        auto status = task_calls().status ? task_calls().status(app, task_id) : std::nullopt;
        if (status && (*status == "completed" || *status == "failed" || *status == "cancelled")) continue;
        if (task_calls().update_progress) task_calls().update_progress(app, task_id, pair->first, pair->second);
    }
}

void finish_task(shell::App& app, const std::string& task_id, const std::string& status, const std::string& result, const std::string& error) {
    if (task_calls().finish) task_calls().finish(app, task_id, status, result, error);
}

Result<PreflightReport> run_preflight(shell::App& app, const std::string& workspace) {
    auto roots = fs_scope::allowed_roots(app);
    auto pins = settings::get_string(app, "kestrum_command_pins");
    auto settings = load_settings(app);
    auto done = rt::on_blocking_pool([&] { return preflight(workspace, roots, pins, settings.models, settings.cap_usd); });
    if (!done) return fail(done.error());
    return std::move(*done);
}

// The pull before the run, confirmed by the owner when the contract says ask; the report of a
// pre-flight run again after a fast-forward, or the one given.
Result<PreflightReport> pull_before_run(shell::App& app, PreflightReport report, const GitSettings& git, GitPolicy pull) {
    const std::string workspace = report.workspace;
    PullMark mark(workspace);
    if (!mark.held()) return fail(ALREADY_PULLING);
    if (has_active_run(*lock_registry(), workspace)) return fail(ALREADY_ACTIVE);
    const std::string line = fmt::format("pull {} from {} into {}", git.default_branch, repo::redact_urls(git.remote), workspace);
    std::optional<local_auth::OwnerPromptTurn> turn;
    if (pull == GitPolicy::Ask)
        turn = TRY(security_settings::confirm_sensitive_action(app, pull_description(workspace, git), "kestrum_lite_pull", "Kestrum Lite can't start",
                                                               line));
    auto pulled = rt::on_blocking_pool([&] { return pull_default_branch(report.repository, git); });
    turn.reset();
    if (!pulled) return fail(pulled.error());
    if (!*pulled) {
        audit::record_deferred(app, "kestrum_lite", "pull", fmt::format("{}: {}", line, pulled->error()), "refused");
        return fail(fmt::format(PULL_REFUSED, pulled->error()));
    }
    audit::record_deferred(app, "kestrum_lite", "pull", fmt::format("{}: {}", line, pull_outcome_text(**pulled)), "pulled");
    if ((*pulled)->kind != PullOutcome::Kind::FastForwarded) return report;

    auto again = TRY(run_preflight(app, workspace));
    if (!again.blockers.empty()) return fail(fmt::format(CANT_START_AFTER_PULL, text::join(again.blockers, "; ")));
    if (!again.contract || git_settings(*again.contract) != git) return fail(GIT_SETTINGS_CHANGED);
    return again;
}

}  // namespace

void set_task_calls(TaskCalls calls) { task_calls() = std::move(calls); }

// ---- the wrapper ----

RunGuard::RunGuard(shell::App& app, std::string run_id, std::string task_id)
    : m_app(app), m_run_id(std::move(run_id)), m_task_id(std::move(task_id)) {}

RunGuard::~RunGuard() {
    if (!m_armed) return;
    bool ended_here = true;
    {
        auto held = lock_registry();
        const LiteRun* run = find_run(*held, m_run_id);
        const std::string stage = run ? run->stage : std::string();
        ended_here = end_run(*held, m_run_id, RunOutcome{.kind = RunOutcome::Kind::Failed, .stage = stage, .reason = STOPPED_UNEXPECTEDLY});
    }
    publish_run(m_app, m_run_id);
    if (!ended_here) return;  // a cancel ended the run and its task already
    shell::spawn_holding(m_app, [task_id = m_task_id](shell::App& app) { finish_task(app, task_id, "failed", "", STOPPED_TASK_ERROR); });
}

std::string outcome_text(const RunOutcome& outcome, std::string_view worktree) {
    switch (outcome.kind) {
        case RunOutcome::Kind::Committed:
            return fmt::format("Committed {} on {}. Worktree: {}", outcome.commit.substr(0, 12), outcome.branch, worktree);
        case RunOutcome::Kind::Blocked: return fmt::format("Blocked at {}: {}", outcome.stage, outcome.reason);
        case RunOutcome::Kind::Cancelled: return fmt::format("Cancelled at {}; the worktree {} is kept.", outcome.stage, worktree);
        case RunOutcome::Kind::Failed: break;
    }
    return fmt::format("Failed at {}: {}", outcome.stage, outcome.reason);
}

void run_and_record(shell::App& app, const StartContext& start, const GitSettings& git, const std::string& run_key, const std::string& task_id,
                    std::stop_source cancel) {
    RunGuard guard(app, run_key, task_id);
    auto progress = std::make_shared<Progress>();
    // The forwarder ends when the channel closes, however this body ends.
    std::unique_ptr<Progress, void (*)(Progress*)> close_progress(progress.get(), [](Progress* channel) { channel->close(); });
    rt::spawn([&app, life = app.life(), task_id, progress] { forward_progress(app, *life, task_id, progress); });
    AppRunHost host(app, progress);
    RunContext run = make_run_context(start, run_key, host, cancel.get_token());

    auto result = run_pipeline(run);
    RunOutcome outcome = std::holds_alternative<std::string>(result)
                             ? RunOutcome{.kind = RunOutcome::Kind::Committed, .commit = std::get<std::string>(result), .branch = branch_name(start)}
                             : std::get<RunOutcome>(result);
    const std::string text = outcome_text(outcome, repo::display_path(worktree_path(start)));
    const std::string status = task_status_word(outcome);
    if (!end_run(*lock_registry(), run_key, outcome)) {
        // A cancel ended the run, its task and its place in the repository already.
        publish_run(app, run_key);
        guard.disarm();
        return;
    }
    bool recorded = false;
    if (outcome.kind == RunOutcome::Kind::Committed) {
        RunRecord record{run_key, repo::display_path(start.repository), start.id, start.title, outcome.branch, outcome.commit,
                         local_rfc3339(rt::clock().now())};
        auto path = runs_file_path(app);
        auto saved = path ? save_run_record(*path, record) : Result<void>(fail(path.error()));
        if (!saved) {
            audit::record_deferred(app, "kestrum_lite", "record", run_key + ": " + saved.error(), "failed");
            {
                auto held = lock_registry();
                if (LiteRun* registered = find_run(*held, run_key)) registered->git_error = fmt::format(RECORD_FAILED, saved.error());
            }
            publish_run(app, run_key);
        }
        recorded = saved.has_value();
    }
    publish_run(app, run_key);
    audit::record_deferred(app, "kestrum_lite", "end", start.id + " in " + repo::display_path(start.repository), status);
    bool committed = outcome.kind == RunOutcome::Kind::Committed;
    finish_task(app, task_id, status, committed ? text : "", committed ? "" : text);
    // Only a recorded run may be pushed: the push acts on the record, never on the registry.
    if (recorded) {
        GitView view = git_view(git);
        // The request's outcome, a failure too, is noted on the run in the registry.
        if (view.push == GitPolicy::Auto && push_run(app, run_key) && view.pr == GitPolicy::Auto) (void)request_run(app, run_key);
    }
    guard.disarm();
}

Result<void> cancel_run(shell::App& app, const std::string& run_id) {
    std::string task_id;
    {
        auto held = lock_registry();
        const LiteRun* run = find_run(*held, run_id);
        if (!run) return fail(NO_SUCH_RUN);
        task_id = run->task_id;
    }
    if (!task_calls().cancel) return fail(NO_TASK_MANAGER);
    // The stop reaches the run's role call, gate or wait, which end their process groups.
    TRY_VOID(task_calls().cancel(app, task_id));
    // The run ends here too rather than when its body notices the stop: a body held up by
    // something that does not watch it must not keep the run, its task and the repository's
    // one place for a run "running" until the program restarts.
    RunOutcome outcome{.kind = RunOutcome::Kind::Cancelled};
    std::string worktree, detail;
    bool ended_here = false;
    {
        auto held = lock_registry();
        if (const LiteRun* run = find_run(*held, run_id); run && is_active(*run)) {
            outcome.stage = run->stage;
            worktree = run->worktree;
            detail = run->id + " in " + run->workspace;
            ended_here = end_run(*held, run_id, outcome);
        }
    }
    if (!ended_here) return {};
    publish_run(app, run_id);
    audit::record_deferred(app, "kestrum_lite", "end", detail, task_status_word(outcome));
    finish_task(app, task_id, task_status_word(outcome), "", outcome_text(outcome, worktree));
    return {};
}

// ---- the start ----

std::string title_slug(std::string_view title) {
    std::string lower = unicode::to_lower(title);
    std::string slug;
    for (std::size_t at = 0; at < lower.size() && slug.size() < SLUG_CHARS;) {
        auto decoded = unicode::decode_at(lower, at);
        at += decoded.length;
        char32_t c = decoded.cp.value_or(0xFFFD);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += static_cast<char>(c);
        else if (!slug.empty() && slug.back() != '-') slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    while (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
    return slug.empty() ? "change" : slug;
}

std::string next_run_id(const fs::path& repository, std::string_view acceptance_dir, const std::vector<std::string>& registry_ids) {
    return id_after(run_names(repository, acceptance_dir), registry_ids);
}

std::string pull_description(std::string_view workspace, const GitSettings& settings) {
    return fmt::format(PULL_DESCRIPTION, settings.default_branch, repo::redact_urls(settings.remote), workspace);
}

Result<LiteRun> start_run(shell::App& app, std::string_view workspace_arg, std::string_view title_arg, std::string_view description_arg,
                          const std::optional<std::string>& kind_arg) {
    if (auto hold = mcp::security_update_hold()) return fail(*hold);
    std::string title = one_line(title_arg, TITLE_CHARS);
    if (title.empty()) return fail(NO_TITLE);
    std::string kind = kind_arg ? std::string(unicode::trim_white_space(*kind_arg)) : "";
    if (kind.empty()) kind = "feat";
    if (std::ranges::find(KINDS, kind) == std::end(KINDS))
        return fail(fmt::format(BAD_KIND, text::join(KINDS, ", ")));
    std::string description(description_arg);
    std::erase(description, '\0');
    description = std::string(unicode::first_chars(description, DESCRIPTION_CHARS));

    auto report = TRY(run_preflight(app, std::string(workspace_arg)));
    if (!report.blockers.empty()) return fail(fmt::format(CANT_START, text::join(report.blockers, "; ")));
    if (!report.contract) return fail(NO_CONTRACT);
    GitSettings git = git_settings(*report.contract);
    GitPolicy pull = git_view(git).pull;
    if (pull != GitPolicy::Never) report = TRY(pull_before_run(app, std::move(report), git, pull));

    const std::string workspace = report.workspace;
    const fs::path repository = report.repository;
    const repo::LiteContract& contract = *report.contract;
    git = git_settings(contract);
    const std::string slug = title_slug(title);
    // Listed before the registry is locked, so that a slow git never holds up the events and
    // views of other runs; the id itself is chosen and inserted in one hold.
    const std::vector<std::string> names = run_names(repository, contract.acceptance_dir);

    StartContext start{.id = "", .slug = slug, .title = title, .description = description, .repository = repository, .contract = contract,
                       .models = report.models, .kind = kind};
    std::string run_id;
    {
        auto held = lock_registry();
        if (has_active_run(*held, workspace)) return fail(ALREADY_ACTIVE);
        start.id = id_after(names, repo_run_ids(*held, workspace));
        run_id = workspace + "#" + start.id;
        insert_run(*held, LiteRun{.run_id = run_id,
                                  .id = start.id,
                                  .title = title,
                                  .workspace = workspace,
                                  .branch = branch_name(start),
                                  .worktree = repo::display_path(worktree_path(start)),
                                  .task_id = "",
                                  .status = "running",
                                  .stage = "start",
                                  .estimate_usd = report.estimate.total_usd,
                                  .git = git_view(git)});
    }
    const std::string branch = branch_name(start);
    if (!task_calls().register_task) {
        // The entry only held this start's place: it goes, and the start's failure is returned.
        (void)remove_run(*lock_registry(), run_id);
        return fail(NO_TASK_MANAGER);
    }
    auto task = task_calls().register_task(app, fmt::format("Kestrum Lite {}: {}", start.id, title),
                                           fmt::format("Kestrum Lite run {} in {} on {}", start.id, workspace, branch), repository);
    if (!task) {
        (void)remove_run(*lock_registry(), run_id);  // as above
        return fail(task.error());
    }
    auto [task_id, cancel] = std::move(*task);
    if (task_calls().record_worktree) task_calls().record_worktree(app, task_id, worktree_path(start), branch);
    LiteRun reply;
    {
        auto held = lock_registry();
        LiteRun* registered = find_run(*held, run_id);
        if (registered) {
            registered->task_id = task_id;
            reply = clone_run(*registered);
        }
    }
    audit::record_deferred(app, "kestrum_lite", "start", fmt::format("{} in {}", start.id, workspace), "started");
    shell::spawn_holding(app, cancel, [start, git, run_id, task_id, cancel](shell::App& app) { run_and_record(app, start, git, run_id, task_id, cancel); });
    return reply;
}

}  // namespace qir::kestrum::lite
