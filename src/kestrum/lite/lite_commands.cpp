#include "kestrum/lite/lite_commands.hpp"

#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/preflight.hpp"
#include "kestrum/lite/push.hpp"
#include "kestrum/lite/records.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/start.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "mcp/update_hold.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// The text of a run's first event; runs without events sort after all others.
const std::string* first_event_time(const LiteRun& run) { return run.events.empty() ? nullptr : &run.events.front().ts; }

// The committed runs of the records file that are not in `runs` yet, newest record first,
// at most the last 50 records looked at, only those whose folder is still granted.
void append_recorded_runs(const fs::path& file, const std::vector<std::string>& roots, std::vector<LiteRun>& runs) {
    constexpr std::size_t LOOKED_AT = 50;
    auto records = load_run_records(file);
    std::size_t looked = 0;
    for (auto it = records.rbegin(); it != records.rend() && looked < LOOKED_AT; ++it, ++looked) {
        auto folder = repo::resolve_workspace(it->workspace, roots);
        if (!folder) continue;
        auto git = read_git_settings(*folder);
        std::optional<GitView> view;
        if (git) view = git_view(git->settings);
        auto run = run_from_record(*it, view);
        if (std::ranges::none_of(runs, [&](const LiteRun& known) { return known.run_id == run.run_id; })) runs.push_back(std::move(run));
    }
}

// The run's view after a push or request; the view's own failure otherwise.
Result<Ordered> run_view_reply(shell::App& app, const std::string& run_id) { return run_view_json(TRY(run_view(app, run_id))); }

}  // namespace

Result<Ordered> kestrum_lite_settings(shell::App& app, const shell::Args&) { return settings_json(load_settings(app)); }

Result<Ordered> kestrum_lite_preflight(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto roots = fs_scope::allowed_roots(app);
    auto pins = settings::get_string(app, "kestrum_command_pins");
    auto settings = load_settings(app);
    auto done = rt::on_blocking_pool([workspace, roots, pins, settings] { return preflight(workspace, roots, pins, settings.models, settings.cap_usd); });
    if (!done) return fail("the pre-flight did not finish: " + done.error());
    return preflight_json(TRY(std::move(*done)));
}

Result<Ordered> kestrum_lite_start(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto title = TRY(args.text("title"));
    auto description = TRY(args.text("description"));
    auto kind = TRY(args.opt<std::string>("kind"));
    return run_view_json(TRY(start_run(app, workspace, title, description, kind)));
}

Result<Ordered> kestrum_lite_runs(shell::App& app, const shell::Args&) {
    std::vector<LiteRun> runs;
    {
        auto held = lock_registry();
        for (const auto& [key, run] : held->runs) runs.push_back(clone_run(run));
    }
    std::ranges::stable_sort(runs, [](const LiteRun& a, const LiteRun& b) {
        const std::string* ta = first_event_time(a);
        const std::string* tb = first_event_time(b);
        if (!ta || !tb) return ta && !tb;
        return *ta > *tb;
    });
    if (auto file = runs_file_path(app)) {
        auto roots = fs_scope::allowed_roots(app);
        auto with_records = rt::on_blocking_pool([&] {
            auto all = runs;
            append_recorded_runs(*file, roots, all);
            return all;
        });
        if (with_records) runs = std::move(*with_records);
    }
    Ordered views = Ordered::array();
    for (const LiteRun& run : runs) views.push_back(run_view_json(run));
    return views;
}

Result<Ordered> kestrum_lite_approve_plan(shell::App&, const shell::Args& args) {
    auto run_id = TRY(args.text("runId"));
    auto plan = TRY(args.text("plan"));
    auto uac = TRY(args.get<std::vector<std::string>>("uac"));
    // A call that names no plan is answered as such, held or not; a held one changes nothing.
    if (auto hold = mcp::security_update_hold()) return fail(*hold);
    auto proposal = TRY(clean_criteria(plan, uac));
    TRY_VOID(deliver_plan_decision(run_id, {.approve = true, .proposal = std::move(proposal), .reason = ""}));
    return Ordered(nullptr);
}

Result<Ordered> kestrum_lite_reject_plan(shell::App&, const shell::Args& args) {
    auto run_id = TRY(args.text("runId"));
    auto reason = TRY(args.text("reason"));
    TRY_VOID(deliver_plan_decision(run_id, {.approve = false, .proposal = {}, .reason = reason}));
    return Ordered(nullptr);
}

Result<Ordered> kestrum_lite_cancel(shell::App& app, const shell::Args& args) {
    auto run_id = TRY(args.text("runId"));
    TRY_VOID(cancel_run(app, run_id));
    return Ordered(nullptr);
}

Result<Ordered> kestrum_lite_push(shell::App& app, const shell::Args& args) {
    auto run_id = TRY(args.text("runId"));
    if (auto hold = mcp::security_update_hold()) return fail(*hold);
    TRY_VOID(push_run(app, run_id));
    return run_view_reply(app, run_id);
}

Result<Ordered> kestrum_lite_open_request(shell::App& app, const shell::Args& args) {
    auto run_id = TRY(args.text("runId"));
    TRY_VOID(request_run(app, run_id));
    return run_view_reply(app, run_id);
}

}  // namespace qir::kestrum::lite
