#include "work/tasks_jobs.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/pipeline/child.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "work/tasks_lifecycle.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::tasks {
namespace {

constexpr std::string_view JOBS_LOG = "qir_desktop_lib::tasks";
constexpr const char* JOB_STARTED_LOG = "[tasks] Started kestrum job {}: {}";
constexpr const char* TICKET_BUSY = "`{}` is already running for this ticket (job {}); follow it with kestrum_status or cancel it first.";
constexpr const char* JOB_DESCRIPTION = "{} in {}";
constexpr const char* JOB_TASK_TYPE = "kestrum";
constexpr const char* JOB_LABEL_STARTING = "Starting";
constexpr std::uint8_t JOB_START_PROGRESS = 5;
constexpr int JOB_LINE_PROGRESS = 50;
constexpr std::string_view RUN_LOG = "qir_desktop_lib::kestrum_verbs";
constexpr const char* SUMMARY_FINISHED = "`{}` finished in {}.";
constexpr const char* SUMMARY_EXITED = "`{}` exited with code {}.";
constexpr const char* SUMMARY_CANCELLED = "`{}` was cancelled; its processes were stopped.";
constexpr const char* SUMMARY_WITH_TAIL = "{}\n\nLast lines:\n{}";
constexpr const char* AUDIT_ACTION = "kestrum_job";
constexpr const char* AUDIT_DETAIL = "{} in {}";
constexpr const char* AUDIT_OUTCOME = "{} (exit {})";
constexpr const char* START_FAILED_LOG = "[kestrum] job {} did not run: {}";

// Removes the oldest finished entries so that JOB_FINISHED_KEPT remain; running ones stay.
void prune_finished(kestrum_jobs::KestrumJobRegistry& jobs) {
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    for (const auto& [id, job] : jobs)
        if (job.status != "running") finished.emplace_back(job.sequence, id);
    if (finished.size() <= JOB_FINISHED_KEPT) return;
    std::sort(finished.begin(), finished.end());
    for (std::size_t i = 0; i < finished.size() - JOB_FINISHED_KEPT; ++i) jobs.erase(finished[i].second);
}

}  // namespace

Result<std::string> start_kestrum_job(shell::App& app, kestrum_jobs::KestrumJobSpec request) {
    std::string id = "task-" + util::uuid_v4();
    std::string command = kestrum_jobs::display_command_line(request.args);
    std::string cwd = kestrum::repo::display_path(request.cwd);
    {
        auto jobs = kestrum_jobs::lock_job_registry();
        for (const auto& [job_id, job] : *jobs)
            if (job.status == "running" && job.key == request.key) return fail(fmt::format(TICKET_BUSY, job.command, job.job_id));
        prune_finished(*jobs);
        kestrum_jobs::KestrumJob job;
        job.job_id = id;
        job.tool = request.tool;
        job.command = command;
        job.cwd = cwd;
        job.status = "running";
        job.key = request.key;
        job.sequence = kestrum_jobs::next_job_sequence();
        jobs->insert_or_assign(id, std::move(job));
    }

    BackgroundTask task;
    task.id = id;
    task.title = request.label;
    task.description = fmt::format(JOB_DESCRIPTION, command, cwd);
    task.task_type = JOB_TASK_TYPE;
    task.prompt = command;
    task.status = "running";
    task.progress = JOB_START_PROGRESS;
    task.progress_label = JOB_LABEL_STARTING;
    task.created_at = now_rfc3339();
    task.started_at = task.created_at;
    task.workspace_path = kestrum::repo::display_path(request.workspace_path);
    task.engine = JOB_TASK_TYPE;

    auto db_state = db::try_db_state(app);
    auto manager = task_manager_state(app);
    Result<void> stored = db_state && manager ? Result<void>{} : fail(std::string(NO_DATABASE));
    if (stored) {
        auto conn = db_state->lock();
        stored = insert_task_row(conn, id, task.title, task.description, task.task_type, task.prompt, task.parent_id,
                                 task.workspace_id, task.workspace_path, task.engine);
        if (stored) (void)update_progress_row(conn, id, task.status, task.progress, task.progress_label);  // the job runs regardless
    }
    if (!stored) {
        set_kestrum_job_state(id, "failed", std::nullopt);  // frees the ticket
        return fail(stored.error());
    }

    CancelToken token;
    {
        auto live_tasks = manager->tasks.lock();
        live_tasks->insert_or_assign(id, task);
    }
    {
        auto cancel_tokens = manager->tokens.lock();
        cancel_tokens->insert_or_assign(id, token);
    }
    emit_task_created(app, task);
    shell::spawn_holding(app, token, [id, request = std::move(request), token](shell::App& app) { run_kestrum_job(app, id, request, token); });
    log::info(JOBS_LOG, JOB_STARTED_LOG, id, task.title);
    return id;
}

void set_kestrum_job_state(const std::string& job_id, const std::string& status, std::optional<std::int32_t> exit) {
    auto jobs = kestrum_jobs::lock_job_registry();
    if (auto it = jobs->find(job_id); it != jobs->end()) {
        it->second.status = status;
        it->second.exit = exit;
    }
}

void on_kestrum_job_output(JobOutputContext& context, const std::string& line) {
    {
        auto jobs = kestrum_jobs::lock_job_registry();
        if (auto it = jobs->find(context.task_id); it != jobs->end()) {
            auto& log = it->second.log;
            if (log.size() >= kestrum_jobs::JOB_LOG_MAX_LINES) log.pop_front();
            log.push_back(line);
        }
    }
    if (context.tail.size() >= JOB_TAIL_LINES) context.tail.pop_front();
    context.tail.push_back(line);
    shell::App& app = *context.app;
    app.emit("bg-task-log", nlohmann::json{{"id", context.task_id}, {"line", line}});

    auto now = rt::clock().steady_now();
    if (now - context.last_progress < JOB_PROGRESS_INTERVAL) return;
    context.last_progress = now;
    std::string label(unicode::first_chars(line, JOB_LABEL_CHARS));
    if (auto manager = task_manager_state(app)) {
        auto live_tasks = manager->tasks.lock();
        if (auto it = live_tasks->find(context.task_id); it != live_tasks->end()) it->second.progress_label = label;
    }
    emit_task_progress(app, context.task_id, "running", JOB_LINE_PROGRESS, label);
}

void run_kestrum_job(shell::App& app, const std::string& task_id, kestrum_jobs::KestrumJobSpec request, std::stop_source token) {
    JobOutputContext context{task_id, {}, &app, rt::clock().steady_now() - std::chrono::seconds(1)};
    const std::string command = kestrum_jobs::display_command_line(request.args);
    auto ended = kestrum::pipeline::run_child({request.program, request.args, request.cwd},
                                          [&context](std::string line) { on_kestrum_job_output(context, line); }, token.get_token());

    std::string status;
    std::string summary;
    std::optional<std::int32_t> code;
    if (!ended) {
        log::warn(RUN_LOG, START_FAILED_LOG, task_id, ended.error());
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
    set_kestrum_job_state(task_id, status, code);
    audit::record_deferred(app, AUDIT_ACTION, request.tool, fmt::format(AUDIT_DETAIL, command, kestrum::repo::display_path(request.cwd)),
                           fmt::format(AUDIT_OUTCOME, status, code ? std::to_string(*code) : "none"));
    // The final text is the task's result when the job completed and its error otherwise, so
    // that a failed or cancelled job says why where the task list shows errors.
    const bool completed = status == "completed";
    complete_task(app, task_id, status, completed ? summary : "", completed ? "" : summary);
    // The token of a job that has ended is of no use to anyone; none left is as good.
    if (auto state = task_manager_state(app)) (void)remove_cancel_token(*state, task_id);
}

}  // namespace qir::tasks
