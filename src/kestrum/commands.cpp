// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
//
// The Code view's pipeline commands only read. Their failures are {kind, message} records,
// so the view can tell a missing evidence folder from a broken file or a refused path.
#include "kestrum/lite/run.hpp"
#include "kestrum/pipeline/mcp_server.hpp"
#include "kestrum/preset/preset_commands.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "kestrum/setup/answers.hpp"
#include "mcp/update_hold.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/command_binding.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

namespace qir::kestrum {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;
using Reply = std::expected<Ordered, Ordered>;

// Runs the reading work on the blocking pool; its failure is the error record, and work that
// could not finish is an "io" record saying why.
template <class Work>
Reply on_pool(Work work) {
    auto done = rt::on_blocking_pool(std::move(work));
    if (!done) return std::unexpected(kestrum_verbs::error_json({"the pipeline read did not finish: " + done.error(), kestrum_verbs::ReadErrorKind::Io}));
    if (!*done) return std::unexpected(kestrum_verbs::error_json(done->error()));
    return std::move(**done);
}

// An argument that is missing or not a string rejects the call with the shell's sentence.
std::unexpected<Ordered> argument_refused(const std::string& message) { return std::unexpected(Ordered(message)); }

Reply kestrum_project_info(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto roots = fs_scope::allowed_roots(app);
    return on_pool([workspace = *workspace, roots]() -> kestrum_verbs::ReadResult<Ordered> {
        auto info = kestrum_verbs::project_info(workspace, roots, kestrum_verbs::find_kestrum_cli(), kestrum_verbs::home_dir());
        if (!info) return std::unexpected(info.error());
        return kestrum_verbs::project_info_json(*info);
    });
}

Reply kestrum_tickets(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto roots = fs_scope::allowed_roots(app);
    return on_pool([workspace = *workspace, roots]() -> kestrum_verbs::ReadResult<Ordered> {
        auto views = kestrum_verbs::ticket_views(workspace, roots, kestrum_verbs::home_dir());
        if (!views) return std::unexpected(views.error());
        return kestrum_verbs::ticket_views_json(*views);
    });
}

// The two commands on one ticket: the workspace and the ticket id, then `work` on the pool.
template <class Work>
Reply on_ticket(shell::App& app, const shell::Args& args, Work work) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto iid = args.text("iid");
    if (!iid) return argument_refused(iid.error());
    auto roots = fs_scope::allowed_roots(app);
    return on_pool([workspace = *workspace, iid = *iid, roots, work]() -> kestrum_verbs::ReadResult<Ordered> {
        return work(workspace, iid, roots, kestrum_verbs::home_dir());
    });
}

Reply kestrum_evidence(shell::App& app, const shell::Args& args) {
    return on_ticket(app, args, [](const std::string& workspace, const std::string& iid, const std::vector<std::string>& roots, const fs::path& home)
                                    -> kestrum_verbs::ReadResult<Ordered> {
        auto report = kestrum_verbs::read_evidence(workspace, iid, roots, home);
        if (!report) return std::unexpected(report.error());
        return kestrum_verbs::report_json(*report);
    });
}

Reply kestrum_open_report(shell::App& app, const shell::Args& args) {
    return on_ticket(app, args, [](const std::string& workspace, const std::string& iid, const std::vector<std::string>& roots, const fs::path& home)
                                    -> kestrum_verbs::ReadResult<Ordered> {
        auto path = kestrum_verbs::open_report(workspace, iid, roots, home);
        if (!path) return std::unexpected(path.error());
        return Ordered(*path);
    });
}

// The project commands' status: the approvals stored at this moment, the check on the pool.
Reply project_commands_status(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto roots = fs_scope::allowed_roots(app);
    auto pins = settings::get_string(app, "kestrum_command_pins");
    auto done = rt::on_blocking_pool([workspace = *workspace, roots, pins] { return project_commands::check_approval(workspace, roots, pins); });
    if (!done) return argument_refused("the status check did not finish: " + done.error());
    if (!*done) return argument_refused(done->error());
    return project_commands::status_json(**done);
}

Reply approve_project_commands(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto sha256 = args.text("sha256");
    if (!sha256) return argument_refused(sha256.error());
    auto state = project_commands::approve_commands(app, *workspace, *sha256);
    if (!state) return argument_refused(state.error());
    return project_commands::status_json(*state);
}

Reply kestrum_lite_settings(shell::App& app, const shell::Args&) { return kestrum_lite::settings_json(kestrum_lite::load_settings(app)); }

Reply kestrum_lite_preflight(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto roots = fs_scope::allowed_roots(app);
    auto pins = settings::get_string(app, "kestrum_command_pins");
    auto settings = kestrum_lite::load_settings(app);
    auto done = rt::on_blocking_pool([workspace = *workspace, roots, pins, settings] {
        return kestrum_lite::preflight(workspace, roots, pins, settings.models, settings.cap_usd);
    });
    if (!done) return argument_refused("the pre-flight did not finish: " + done.error());
    if (!*done) return argument_refused(done->error());
    return kestrum_lite::preflight_json(**done);
}

Reply kestrum_lite_start(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto title = args.text("title");
    if (!title) return argument_refused(title.error());
    auto description = args.text("description");
    if (!description) return argument_refused(description.error());
    auto kind = args.opt<std::string>("kind");
    if (!kind) return argument_refused(kind.error());
    auto run = kestrum_lite::start_run(app, *workspace, *title, *description, *kind);
    if (!run) return argument_refused(run.error());
    return kestrum_lite::run_view_json(*run);
}

// The text of a run's first event; runs without events sort after all others.
const std::string* first_event_time(const kestrum_lite::LiteRun& run) { return run.events.empty() ? nullptr : &run.events.front().ts; }

// The committed runs of the records file that are not in `runs` yet, newest record first,
// at most the last 50 records looked at, only those whose folder is still granted.
void append_recorded_runs(const fs::path& file, const std::vector<std::string>& roots, std::vector<kestrum_lite::LiteRun>& runs) {
    constexpr std::size_t LOOKED_AT = 50;
    auto records = kestrum_lite::load_run_records(file);
    std::size_t looked = 0;
    for (auto it = records.rbegin(); it != records.rend() && looked < LOOKED_AT; ++it, ++looked) {
        auto folder = kestrum_verbs::resolve_workspace(it->workspace, roots);
        if (!folder) continue;
        auto git = kestrum_lite::read_git_settings(*folder);
        std::optional<kestrum_lite::GitView> view;
        if (git) view = kestrum_lite::git_view(git->settings);
        auto run = kestrum_lite::run_from_record(*it, view);
        if (std::ranges::none_of(runs, [&](const kestrum_lite::LiteRun& known) { return known.run_id == run.run_id; })) runs.push_back(std::move(run));
    }
}

Reply kestrum_lite_runs(shell::App& app, const shell::Args&) {
    std::vector<kestrum_lite::LiteRun> runs;
    {
        auto held = kestrum_lite::lock_registry();
        for (const auto& [key, run] : held->runs) runs.push_back(kestrum_lite::clone_run(run));
    }
    std::ranges::stable_sort(runs, [](const kestrum_lite::LiteRun& a, const kestrum_lite::LiteRun& b) {
        const std::string* ta = first_event_time(a);
        const std::string* tb = first_event_time(b);
        if (!ta || !tb) return ta && !tb;
        return *ta > *tb;
    });
    if (auto file = kestrum_lite::runs_file_path(app)) {
        auto roots = fs_scope::allowed_roots(app);
        auto with_records = rt::on_blocking_pool([&] {
            auto all = runs;
            append_recorded_runs(*file, roots, all);
            return all;
        });
        if (with_records) runs = std::move(*with_records);
    }
    Ordered views = Ordered::array();
    for (const kestrum_lite::LiteRun& run : runs) views.push_back(kestrum_lite::run_view_json(run));
    return views;
}

Reply kestrum_lite_approve_plan(shell::App&, const shell::Args& args) {
    if (auto hold = mcp::security_update_hold()) return argument_refused(*hold);
    auto run_id = args.text("runId");
    if (!run_id) return argument_refused(run_id.error());
    auto plan = args.text("plan");
    if (!plan) return argument_refused(plan.error());
    auto uac = args.get<std::vector<std::string>>("uac");
    if (!uac) return argument_refused(uac.error());
    auto proposal = kestrum_lite::clean_criteria(*plan, *uac);
    if (!proposal) return argument_refused(proposal.error());
    auto delivered = kestrum_lite::deliver_plan_decision(*run_id, {.approve = true, .proposal = std::move(*proposal), .reason = ""});
    if (!delivered) return argument_refused(delivered.error());
    return Ordered(nullptr);
}

Reply kestrum_lite_reject_plan(shell::App&, const shell::Args& args) {
    auto run_id = args.text("runId");
    if (!run_id) return argument_refused(run_id.error());
    auto reason = args.text("reason");
    if (!reason) return argument_refused(reason.error());
    auto delivered = kestrum_lite::deliver_plan_decision(*run_id, {.approve = false, .proposal = {}, .reason = *reason});
    if (!delivered) return argument_refused(delivered.error());
    return Ordered(nullptr);
}

Reply kestrum_lite_cancel(shell::App& app, const shell::Args& args) {
    auto run_id = args.text("runId");
    if (!run_id) return argument_refused(run_id.error());
    auto cancelled = kestrum_lite::cancel_run(app, *run_id);
    if (!cancelled) return argument_refused(cancelled.error());
    return Ordered(nullptr);
}

// The run's view after a push or request; the view's own failure otherwise.
Reply run_view_reply(shell::App& app, const std::string& run_id) {
    auto view = kestrum_lite::run_view(app, run_id);
    if (!view) return argument_refused(view.error());
    return kestrum_lite::run_view_json(*view);
}

Reply kestrum_lite_push(shell::App& app, const shell::Args& args) {
    auto run_id = args.text("runId");
    if (!run_id) return argument_refused(run_id.error());
    if (auto hold = mcp::security_update_hold()) return argument_refused(*hold);
    auto pushed = kestrum_lite::push_run(app, *run_id);
    if (!pushed) return argument_refused(pushed.error());
    return run_view_reply(app, *run_id);
}

Reply kestrum_lite_open_request(shell::App& app, const shell::Args& args) {
    auto run_id = args.text("runId");
    if (!run_id) return argument_refused(run_id.error());
    auto opened = kestrum_lite::request_run(app, *run_id);
    if (!opened) return argument_refused(opened.error());
    return run_view_reply(app, *run_id);
}

Result<Ordered> project_setup_status(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    return project_setup::project_setup_status(app, workspace);
}

// The answers are read strictly before the body runs: a record the interface got wrong is
// the caller's fault, not a refusal of the set-up.
Result<project_setup::Answers> answers_argument(const shell::Args& args) {
    const nlohmann::json* value = TRY(args.value("answers"));
    auto answers = project_setup::read_answers(*value);
    if (!answers) return fail(args.invalid("answers", answers.error()));
    return std::move(*answers);
}

Result<Ordered> project_setup_preview(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto answers = TRY(answers_argument(args));
    return project_setup::project_setup_preview(app, workspace, answers);
}

Result<Ordered> project_setup_save(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto answers = TRY(answers_argument(args));
    auto sha256 = TRY(args.text("sha256"));
    return project_setup::project_setup_save(app, workspace, answers, sha256);
}

Result<Ordered> kestrum_presets_list(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    return kestrum_preset::presets_list_command(app, workspace);
}

Result<Ordered> kestrum_preset_preview(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto pack_id = TRY(args.text("packId"));
    return kestrum_preset::preset_preview_command(app, workspace, pack_id);
}

Result<Ordered> kestrum_apply_preset(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto pack_id = TRY(args.text("packId"));
    auto sha256 = TRY(args.text("sha256"));
    auto overwrite = TRY(args.get<std::vector<std::string>>("overwrite"));
    return kestrum_preset::apply_preset_command(app, workspace, pack_id, sha256, overwrite);
}

Result<Ordered> kestrum_mcp_reconcile(shell::App& app, const shell::Args&) { return Ordered(TRY(kestrum_mcp::reconcile(app))); }

}  // namespace

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"kestrum_project_info", kestrum_project_info},
        {"kestrum_tickets", kestrum_tickets},
        {"kestrum_evidence", kestrum_evidence},
        {"kestrum_open_report", kestrum_open_report},
        {"project_commands_status", project_commands_status},
        {"approve_project_commands", approve_project_commands},
        {"kestrum_lite_settings", kestrum_lite_settings},
        {"kestrum_lite_preflight", kestrum_lite_preflight},
        {"kestrum_lite_start", kestrum_lite_start},
        {"kestrum_lite_runs", kestrum_lite_runs},
        {"kestrum_lite_approve_plan", kestrum_lite_approve_plan},
        {"kestrum_lite_reject_plan", kestrum_lite_reject_plan},
        {"kestrum_lite_cancel", kestrum_lite_cancel},
        {"kestrum_lite_push", kestrum_lite_push},
        {"kestrum_lite_open_request", kestrum_lite_open_request},
        {"project_setup_status", project_setup_status},
        {"project_setup_preview", project_setup_preview},
        {"project_setup_save", project_setup_save},
        {"kestrum_presets_list", kestrum_presets_list},
        {"kestrum_preset_preview", kestrum_preset_preview},
        {"kestrum_apply_preset", kestrum_apply_preset},
        {"kestrum_mcp_reconcile", kestrum_mcp_reconcile},
    };
    return BINDINGS;
}

}  // namespace qir::kestrum
