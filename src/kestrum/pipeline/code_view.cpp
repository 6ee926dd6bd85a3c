#include "kestrum/pipeline/code_view.hpp"

#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/tickets.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

// Runs the reading work on the blocking pool; its failure is the error record, and work that
// could not finish is an "io" record saying why.
template <class Work>
CodeViewReply on_pool(Work work) {
    auto done = rt::on_blocking_pool(std::move(work));
    if (!done) return std::unexpected(error_json({"the pipeline read did not finish: " + done.error(), repo::ReadErrorKind::Io}));
    if (!*done) return std::unexpected(error_json(done->error()));
    return std::move(**done);
}

// An argument that is missing or not a string rejects the call with the shell's sentence.
std::unexpected<Ordered> argument_refused(const std::string& message) { return std::unexpected(Ordered(message)); }

// The two commands on one ticket: the workspace and the ticket id, then `work` on the pool.
template <class Work>
CodeViewReply on_ticket(shell::App& app, const shell::Args& args, Work work) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto iid = args.text("iid");
    if (!iid) return argument_refused(iid.error());
    auto roots = fs_scope::allowed_roots(app);
    return on_pool([workspace = *workspace, iid = *iid, roots, work]() -> repo::ReadResult<Ordered> {
        return work(workspace, iid, roots, home_or_here());
    });
}

}  // namespace

CodeViewReply kestrum_project_info(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto roots = fs_scope::allowed_roots(app);
    return on_pool([workspace = *workspace, roots]() -> repo::ReadResult<Ordered> {
        auto info = project_info(workspace, roots, find_kestrum_cli(), home_or_here());
        if (!info) return std::unexpected(info.error());
        return project_info_json(*info);
    });
}

CodeViewReply kestrum_tickets(shell::App& app, const shell::Args& args) {
    auto workspace = args.text("workspace");
    if (!workspace) return argument_refused(workspace.error());
    auto roots = fs_scope::allowed_roots(app);
    return on_pool([workspace = *workspace, roots]() -> repo::ReadResult<Ordered> {
        auto views = ticket_views(workspace, roots, home_or_here());
        if (!views) return std::unexpected(views.error());
        return ticket_views_json(*views);
    });
}

CodeViewReply kestrum_evidence(shell::App& app, const shell::Args& args) {
    return on_ticket(app, args, [](const std::string& workspace, const std::string& iid, const std::vector<std::string>& roots, const fs::path& home)
                                    -> repo::ReadResult<Ordered> {
        auto report = read_evidence(workspace, iid, roots, home);
        if (!report) return std::unexpected(report.error());
        return report_json(*report);
    });
}

CodeViewReply kestrum_open_report(shell::App& app, const shell::Args& args) {
    return on_ticket(app, args, [](const std::string& workspace, const std::string& iid, const std::vector<std::string>& roots, const fs::path& home)
                                    -> repo::ReadResult<Ordered> {
        auto path = open_report(workspace, iid, roots, home);
        if (!path) return std::unexpected(path.error());
        return Ordered(*path);
    });
}

}  // namespace qir::kestrum::pipeline
