#include "work/jobs_run.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_supervision.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "turns/run_scope.hpp"
#include "work/jobs_deploy.hpp"
#include "work/jobs_platform.hpp"
#include "work/jobs_record.hpp"
#include "work/jobs_status.hpp"
#include "work/jobs_target.hpp"
#include "work/tasks.hpp"
#include "workflows/automations.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace qir::jobs {
namespace {

namespace http = shell::http_exchange;
using Ordered = nlohmann::ordered_json;


constexpr const char* PREAMBLE =
    "You are QIR (Torvan Digital Intelligence). This is a remote job {}. Execute the following task. Be concise in your response as "
    "it will be displayed on a mobile screen. Job type: {}. Client context: {}.{}";
constexpr const char* SITE_LOCATION = " Site: {}. Work only through this site's WordPress connection; there is no code workspace for this job.";
constexpr const char* WORKSPACE_LOCATION = " Workspace: {}.";
constexpr const char* FOLDER_GONE = "Not run: the folder for workspace {} is gone.";
constexpr const char* SITE_GONE = "Not run: {} is no longer one of your connected sites on this computer.";
constexpr const char* NO_SCRATCH = "Not run: QIR's scratch folder is unavailable on this computer.";
constexpr const char* SCRATCH_UNCREATED = "Not run: QIR's scratch folder could not be created.";
constexpr const char* SITE_BUSY = "Not run: QIR was busy with a WordPress change on this computer for several minutes. Send the job again.";
constexpr const char* SERVER_NOT_STARTED = "Not run: the WordPress connection for {} did not start ({}).";

// The run origin's working folder, unbound however the run ends.
class FolderBinding {
public:
    explicit FolderBinding(std::string origin) : m_origin(std::move(origin)) {}
    ~FolderBinding() { tasks::clear_conversation_folder(m_origin); }
    FolderBinding(const FolderBinding&) = delete;
    FolderBinding& operator=(const FolderBinding&) = delete;
    void bind(const std::string& folder) { tasks::set_conversation_folder(m_origin, folder); }

private:
    std::string m_origin;
};

// Held while a site job runs: names the job as the running one (the scope of WordPress-site
// tools and the gateway) and, when released, clears that only while it still names this run
// and lets the MCP servers settle to the configuration again.
class SiteScopeGuard {
public:
    SiteScopeGuard(shell::App& app, std::string origin, std::string site) : m_app(app), m_origin(std::move(origin)) {
        run_scope::set_running_job(run_scope::RunningJob{m_origin, std::move(site)});
    }
    ~SiteScopeGuard() {
        // Nothing takes the scope between the read and the write but this run's own guard.
        if (auto running = run_scope::running_job(); running && running->key == m_origin) run_scope::set_running_job(std::nullopt);
        // Each server that does not start logs and announces it.
        shell::spawn_holding(m_app, [](shell::App& app) { (void)mcp::reconcile_servers(app); });
    }
    SiteScopeGuard(const SiteScopeGuard&) = delete;
    SiteScopeGuard& operator=(const SiteScopeGuard&) = delete;

private:
    shell::App& m_app;
    std::string m_origin;
};

// Waits, one attempt after another, until no WordPress-site call is in progress, holding the
// job's scope from the start of each attempt so that calls starting meanwhile see it.
std::unique_ptr<SiteScopeGuard> wait_for_wordpress(shell::App& app, const std::string& origin, const std::string& site) {
    for (int attempt = 1; attempt <= SITE_ATTEMPTS; ++attempt) {
        auto guard = std::make_unique<SiteScopeGuard>(app, origin, site);
        const auto start = rt::clock().steady_now();
        while (mcp::WORDPRESS_CALLS_IN_FLIGHT.load() != 0 && rt::clock().steady_now() - start < SITE_ATTEMPT_LIMIT)
            rt::sleep_for(SITE_WAIT_STEP);
        if (mcp::WORDPRESS_CALLS_IN_FLIGHT.load() == 0) return guard;
        guard.reset();
        if (attempt < SITE_ATTEMPTS) rt::sleep_for(SITE_ATTEMPT_GAP);
    }
    return nullptr;
}

Result<std::string> run_prompt_job(shell::App& app, const QIRJob& job, const std::optional<workspaces::WorkspaceEntry>& workspace,
                                   const std::optional<std::string>& site) {
    const std::string origin = run_origin(job.id);
    std::string location;
    if (site) location = fmt::format(SITE_LOCATION, *site);
    else if (workspace) location = fmt::format(WORKSPACE_LOCATION, workspace->name);
    const std::string preamble =
        fmt::format(PREAMBLE, job.source == JobSource::Platform ? "submitted by the Torvan platform" : "submitted from the user's mobile device",
                    job.job_type, job.client_slug.empty() ? "none" : job.client_slug, location);

    FolderBinding folder(origin);
    if (workspace) {
        std::error_code ec;
        if (!std::filesystem::is_directory(workspace->path, ec)) return fail(fmt::format(FOLDER_GONE, workspace->name));
        folder.bind(workspace->path);
    }
    std::unique_ptr<SiteScopeGuard> scope;
    if (site) {
        auto again = check_job_target(app, job);
        if (!again) return fail(again.error());
        if (*again != site) return fail(fmt::format(SITE_GONE, *site));
        auto scratch = cli_llm::claude_scratch_dir(app);
        if (!scratch) return fail(NO_SCRATCH);
        std::error_code ec;
        std::filesystem::create_directories(*scratch, ec);
        if (ec) return fail(SCRATCH_UNCREATED);
        folder.bind(scratch->string());
        scope = wait_for_wordpress(app, origin, *site);
        if (!scope) return fail(SITE_BUSY);
        (void)mcp::reconcile_servers(app);  // each server that does not start logs and announces it
        if (auto started = mcp::ensure_server_running(app, "wordpress-site@" + *site); !started) {
            scope.reset();
            return fail(fmt::format(SERVER_NOT_STARTED, *site, started.error()));
        }
    }
    // A refusal left from an earlier run of this origin is not this run's.
    (void)denials::take_cli_denied_tool(origin);
    auto outcome = automations::run_ai_task(app, preamble, job.prompt, origin, {});
    if (auto denied = denials::take_cli_denied_tool(origin)) outcome = fail(denials::stopped_here_message(*denied));
    return outcome;
}

}  // namespace

Result<std::string> run_job(shell::App& app, const QIRJob& job, const std::optional<workspaces::WorkspaceEntry>& workspace,
                            const std::optional<std::string>& site) {
    if (is_deploy(job)) return run_deploy(app, job);
    return run_prompt_job(app, job, workspace, site);
}

}  // namespace qir::jobs
