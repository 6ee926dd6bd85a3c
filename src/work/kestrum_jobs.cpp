// The background pipeline jobs of this session: their registry and the runner of one job.
#include "work/kestrum_jobs.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/pipeline/child.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "work/tasks.hpp"

#include <fmt/core.h>

#include <atomic>

namespace qir::kestrum_jobs {
namespace {

constexpr std::string_view JOB_LOG = "qir_desktop_lib::kestrum_verbs";
constexpr const char* SUMMARY_FINISHED = "`{}` finished in {}.";
constexpr const char* SUMMARY_EXITED = "`{}` exited with code {}.";
constexpr const char* SUMMARY_CANCELLED = "`{}` was cancelled; its processes were stopped.";
constexpr const char* SUMMARY_WITH_TAIL = "{}\n\nLast lines:\n{}";
constexpr const char* AUDIT_ACTION = "kestrum_job";
constexpr const char* AUDIT_DETAIL = "{} in {}";
constexpr const char* AUDIT_OUTCOME = "{} (exit {})";
constexpr const char* START_FAILED_LOG = "[kestrum] job {} did not run: {}";

bool holds_white_space(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto cp = unicode::next_code_point(text, at);
        if (cp && unicode::is_white_space(*cp)) return true;
    }
    return false;
}

}  // namespace

JobRegistryGuard lock_job_registry() {
    // Never destroyed, as the child groups: runners may still report while the process exits.
    static auto* jobs = new Locked<KestrumJobRegistry>;
    return jobs->lock();
}

std::uint64_t next_job_sequence() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::string display_command_line(const std::vector<std::string>& args) {
    std::string text = "kestrum";
    for (const auto& arg : args) {
        text.push_back(' ');
        text += arg.empty() || holds_white_space(arg) ? qir::text::debug_quoted(arg) : arg;
    }
    return text;
}

void run_kestrum_job(shell::App& app, const std::string& task_id, KestrumJobSpec request, std::stop_source token) {
    tasks::JobOutputContext context{task_id, {}, &app, rt::clock().steady_now() - std::chrono::seconds(1)};
    const std::string command = display_command_line(request.args);
    auto ended = kestrum::pipeline::run_child({request.program, request.args, request.cwd},
                                          [&context](std::string line) { tasks::on_kestrum_job_output(context, line); }, token.get_token());

    std::string status;
    std::string summary;
    std::optional<std::int32_t> code;
    if (!ended) {
        log::warn(JOB_LOG, START_FAILED_LOG, task_id, ended.error());
        status = "failed";
        summary = ended.error();
    } else {
        code = ended->code;
        std::string sentence;
        if (ended->cancelled) {
            status = "cancelled";
            sentence = fmt::format(SUMMARY_CANCELLED, command);
        } else if (code == 0) {
            status = "completed";
            sentence = fmt::format(SUMMARY_FINISHED, command, kestrum::repo::display_path(request.cwd));
        } else {
            status = "failed";
            sentence = fmt::format(SUMMARY_EXITED, command, code ? std::to_string(*code) : "?");
        }
        summary = fmt::format(SUMMARY_WITH_TAIL, sentence, qir::text::join(std::vector<std::string>(context.tail.begin(), context.tail.end()), "\n"));
    }
    tasks::set_kestrum_job_state(task_id, status, code);
    audit::record_deferred(app, AUDIT_ACTION, request.tool, fmt::format(AUDIT_DETAIL, command, kestrum::repo::display_path(request.cwd)),
                           fmt::format(AUDIT_OUTCOME, status, code ? std::to_string(*code) : "none"));
    tasks::complete_task(app, task_id, status, summary, "");
    // The token of a job that has ended is of no use to anyone; none left is as good.
    if (auto state = tasks::task_manager_state(app)) (void)tasks::remove_cancel_token(*state, task_id);
}

}  // namespace qir::kestrum_jobs
