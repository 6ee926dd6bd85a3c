// The pipeline tools an engine may call. The read-only ones never start the pipeline program.
// A gated one runs only with the approval the user gave for exactly that call: the approval
// is spent first, whatever happens next, so a refused call needs a new approval.
#include "kestrum/pipeline/tools.hpp"

#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/tickets.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/workspace_reads.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

JobStatusReader g_job_status = nullptr;

Error refused(const repo::KestrumReadError& error) { return fail(error.message); }

// A string as it is, a number as its JSON text, anything else empty.
std::string iid_argument(const json& args) {
    if (!args.is_object()) return "";
    auto found = args.find("iid");
    if (found == args.end()) return "";
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number()) return found->dump();
    return "";
}

Result<std::string> read_status(const KestrumVerbContext& context, const std::string& workspace) {
    auto info = project_info(workspace, context.roots, context.program, context.home);
    if (!info) return refused(info.error());
    auto tickets = ticket_views(workspace, context.roots, context.home);
    if (!tickets) return refused(tickets.error());
    nlohmann::ordered_json out;
    out["project"] = project_info_json(*info);
    out["tickets"] = ticket_views_json(*tickets);
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string> read_acceptance(const KestrumVerbContext& context, const std::string& workspace) {
    auto id = parse_ticket_ref(iid_argument(context.args));
    if (!id) return refused(id.error());
    auto folder = repo::resolve_workspace(workspace, context.roots);
    if (!folder) return refused(folder.error());
    auto project = load_project(*folder);
    if (!project) return refused(project.error());
    auto tickets = active_tickets(context.home, project->workspace);
    if (!tickets) return refused(tickets.error());
    std::optional<fs::path> worktree;
    for (const ActiveTicket& ticket : *tickets)
        if (ticket.iid == *id) {
            worktree = ticket_worktree(project->main_root, ticket).folder;
            break;
        }
    auto file = acceptance_file(*project, *id, worktree);
    if (!file) return refused(file.error());
    if (!*file) return fail(fmt::format("no acceptance file docs/acceptance/{}-*.md for #{}", *id, *id));
    auto text = read_ticket_file(**file);
    if (!text) return refused(text.error());
    return fmt::format("{}\n\n{}", repo::display_path((*file)->path()), cut_text(*text, 20000));
}

struct Verb {
    std::string_view tool, verb;
    bool ticket;
    bool in_worktree;
};
constexpr Verb VERBS[] = {{"kestrum_intake_run", "intake", false, false},
                          {"kestrum_run_ticket", "run", true, false},
                          {"kestrum_test_run", "test", true, true},
                          {"kestrum_ship", "ship", true, true},
                          {"kestrum_done", "done", true, false}};

}  // namespace

void set_job_status_reader(JobStatusReader reader) { g_job_status = reader; }

Result<std::string> verb_workspace(const KestrumVerbContext& context, bool default_allowed) {
    if (context.args.is_object())
        if (auto found = context.args.find("workspace"); found != context.args.end() && found->is_string()) {
            std::string_view trimmed = unicode::trim_white_space(found->get_ref<const std::string&>());
            if (!trimmed.empty()) return std::string(trimmed);
        }
    if (default_allowed && context.default_workspace && !unicode::trim_white_space(*context.default_workspace).empty())
        return *context.default_workspace;
    if (default_allowed) return fail("No workspace: pass `workspace` (a kestrum repo in Settings \u2192 File Access).");
    return fail("`workspace` is required for this verb: name the repo (from kestrum_status) so the approval shows where it runs.");
}

Result<std::string> run_read_verb(const KestrumVerbContext& context) {
    if (std::ranges::find(KESTRUM_READ_TOOLS, context.tool) == std::end(KESTRUM_READ_TOOLS))
        return fail(fmt::format("{} is not a read-only kestrum tool", context.tool));
    TRY_VOID(require_pipeline(context.home, context.program));
    if (context.tool == "kestrum_status" && context.args.is_object())
        if (auto job = context.args.find("job_id"); job != context.args.end() && job->is_string() && !job->get_ref<const std::string&>().empty()) {
            const std::string& id = job->get_ref<const std::string&>();
            std::optional<json> status = g_job_status ? g_job_status(id) : std::nullopt;
            if (!status) return fail(fmt::format("No kestrum job {} in this QIR session.", id));
            return status->dump(-1, ' ', false, json::error_handler_t::replace);
        }
    auto workspace = TRY(verb_workspace(context, true));
    if (context.tool == "kestrum_status") return read_status(context, workspace);
    if (context.tool == "kestrum_read_evidence") {
        auto report = read_evidence(workspace, iid_argument(context.args), context.roots, context.home);
        if (!report) return refused(report.error());
        report->summary = cut_summary(report->summary);
        return report_json_text(*report);
    }
    return read_acceptance(context, workspace);
}

Result<KestrumJobSpec> prepare_gated_verb(const KestrumVerbContext& context) {
    if (!cloud_llm::consume_approved_call(context.tool, context.args))
        return fail(fmt::format("{}: was not approved for these arguments, so nothing was run.", context.tool));
    auto verb = std::ranges::find_if(VERBS, [&](const Verb& v) { return v.tool == context.tool; });
    if (verb == std::end(VERBS)) return fail(fmt::format("{} is not a kestrum verb", context.tool));
    TRY_VOID(require_pipeline(context.home, context.program));
    if (!context.program) return fail("The kestrum CLI was not found.");
    auto workspace_text = TRY(verb_workspace(context, false));
    auto workspace = repo::resolve_workspace(workspace_text, context.roots);
    if (!workspace) return refused(workspace.error());
    auto project = load_project(*workspace);
    if (!project) return refused(project.error());
    if (!project->project)
        return fail(fmt::format("{} has no .torvan/project.yml: not a kestrum repo.", repo::display_path(project->workspace)));

    std::vector<std::string> args;
    std::string id, short_form;
    if (!verb->ticket) {
        auto text = context.args.is_object() ? context.args.find("text") : context.args.end();
        std::string_view trimmed;
        if (context.args.is_object() && text != context.args.end() && text->is_string()) trimmed = unicode::trim_white_space(text->get_ref<const std::string&>());
        if (trimmed.empty()) return fail("`text` is required: the user's description or list.");
        if (unicode::char_count(trimmed) > INTAKE_TEXT_MAX || trimmed.find('\0') != std::string_view::npos)
            return fail(fmt::format("`text` must be plain text under {} characters.", INTAKE_TEXT_MAX));
        // "--" makes a text that begins with a dash reach the program as text, not as an option.
        args = {"intake", "--run", "--", std::string(trimmed)};
        short_form = "intake --run";
    } else {
        auto normalized = normalize_ticket_id(iid_argument(context.args));
        if (!normalized) return refused(normalized.error());
        id = *normalized;
        args = {std::string(verb->verb)};
        if (verb->verb == "run" || verb->verb == "done") args.push_back(id);
        short_form = fmt::format("{} #{}", verb->verb, id);
    }

    fs::path folder = project->workspace;
    if (verb->in_worktree) {
        auto ticket = ticket_context(id, workspace_text, context.roots, context.home);
        if (!ticket) return refused(ticket.error());
        if (!ticket->worktree)
            return fail(fmt::format("Ticket #{} has no verified worktree in active.json; start it with `kestrum start {}` first.", id, id));
        folder = *ticket->worktree;
    }
    TRY_VOID(repo::check_repo_root(folder));
    return KestrumJobSpec{context.tool,
                          *context.program,
                          std::move(args),
                          folder,
                          project->workspace,
                          fmt::format("kestrum {}", short_form),
                          fmt::format("{}#{}", repo::display_path(project->main_root), verb->ticket ? id : std::string("intake"))};
}

}  // namespace qir::kestrum::pipeline
