#include "work/pipeline_tools.hpp"

#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/pipeline/server_config.hpp"
#include "kestrum/pipeline/tools.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "work/kestrum_jobs.hpp"
#include "work/tasks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::pipeline_tools {
namespace {

using nlohmann::json;
using cloud_llm::ToolRun;

kestrum::pipeline::KestrumVerbContext verb_context(shell::App& app, std::string_view tool, const json& args) {
    return {std::string(tool), args, kestrum::pipeline::home_or_here(), kestrum::pipeline::find_kestrum_cli(), fs_scope::allowed_roots(app),
            kestrum::pipeline::active_workspace_path(app)};
}

ToolRun read_tool(shell::App& app, std::string_view tool, const json& args) {
    auto done = rt::on_blocking_pool([context = verb_context(app, tool, args)] { return kestrum::pipeline::run_read_verb(context); });
    if (!done) return cloud_llm::tool_failed(done.error());
    if (!*done) return cloud_llm::tool_failed(done->error());
    return cloud_llm::tool_done(std::move(**done));
}

ToolRun gated_tool(shell::App& app, std::string_view tool, const json& args) {
    auto done = rt::on_blocking_pool([context = verb_context(app, tool, args)] { return kestrum::pipeline::prepare_gated_verb(context); });
    if (!done) return cloud_llm::tool_failed(done.error());
    if (!*done) return cloud_llm::tool_failed(done->error());
    kestrum::pipeline::KestrumJobSpec spec = std::move(**done);
    std::string command = kestrum_jobs::display_command_line(spec.args);
    std::string cwd = kestrum::repo::display_path(spec.cwd);
    auto job_id = tasks::start_kestrum_job(app, std::move(spec));
    if (!job_id) return cloud_llm::tool_failed(job_id.error());
    json reply{{"command", command},
               {"cwd", cwd},
               {"follow", fmt::format("kestrum_status {{\"job_id\": \"{}\"}} for the log; the job also shows in QIR's task list with a Cancel button",
                                      *job_id)},
               {"job_id", *job_id}};
    return cloud_llm::tool_done(reply.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<json> job_status(const std::string& job_id) {
    auto jobs = kestrum_jobs::lock_job_registry();
    auto found = jobs->find(job_id);
    if (found == jobs->end()) return std::nullopt;
    const kestrum_jobs::KestrumJob& job = found->second;
    std::size_t skip = job.log.size() > kestrum::pipeline::JOB_STATUS_TAIL ? job.log.size() - kestrum::pipeline::JOB_STATUS_TAIL : 0;
    json tail = json::array();
    for (auto line = job.log.begin() + static_cast<std::ptrdiff_t>(skip); line != job.log.end(); ++line) tail.push_back(*line);
    return json{{"job_id", job.job_id}, {"tool", job.tool},   {"command", job.command},
                {"cwd", job.cwd},       {"status", job.status}, {"exit", job.exit ? json(*job.exit) : json(nullptr)},
                {"log_tail", std::move(tail)}};
}

}  // namespace

void install() {
    kestrum::pipeline::set_job_status_reader(job_status);
    cloud_llm::set_builtin_handler("kestrum_status", [](shell::App& app, const json& args, const std::string&) { return read_tool(app, "kestrum_status", args); });
    cloud_llm::set_builtin_handler("kestrum_read_evidence",
                                   [](shell::App& app, const json& args, const std::string&) { return read_tool(app, "kestrum_read_evidence", args); });
    cloud_llm::set_builtin_handler("kestrum_read_acceptance",
                                   [](shell::App& app, const json& args, const std::string&) { return read_tool(app, "kestrum_read_acceptance", args); });
    cloud_llm::set_builtin_handler("kestrum_intake_run",
                                   [](shell::App& app, const json& args, const std::string&) { return gated_tool(app, "kestrum_intake_run", args); });
    cloud_llm::set_builtin_handler("kestrum_run_ticket",
                                   [](shell::App& app, const json& args, const std::string&) { return gated_tool(app, "kestrum_run_ticket", args); });
    cloud_llm::set_builtin_handler("kestrum_test_run",
                                   [](shell::App& app, const json& args, const std::string&) { return gated_tool(app, "kestrum_test_run", args); });
    cloud_llm::set_builtin_handler("kestrum_ship", [](shell::App& app, const json& args, const std::string&) { return gated_tool(app, "kestrum_ship", args); });
    cloud_llm::set_builtin_handler("kestrum_done", [](shell::App& app, const json& args, const std::string&) { return gated_tool(app, "kestrum_done", args); });
}

}  // namespace qir::pipeline_tools
