#pragma once
// Who a run works for and what it may reach: the run origins (who asked for a tool call and
// whether anybody watches that run), the remote job running now, the active site, and the
// counts of runs in progress that the approval rules read. The subsystems that start runs keep
// these facts current; the tool surface and the engines read them.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qir::run_scope {

inline constexpr std::string_view CLI_GATEWAY_ORIGIN = "cli-gateway";

// ---- the remote job running now ----

struct RunningJob {
    std::string key;
    std::string site_domain;
};
void set_running_job(std::optional<RunningJob> job);
// The remote job running now; none when no job runs.
std::optional<RunningJob> running_job();
// The site of the remote job running now; none when no job runs.
std::optional<std::string> running_job_site();

// ---- the active site ----

// The canonical domain of the site the user works on now, which scopes site-bound work; none
// when no site is chosen.
std::optional<std::string> active_site();
void set_active_site(std::optional<std::string> site);
// Clears the active site when it is `site`, in one step; true when it did.
bool clear_active_site_if(std::string_view site);

// ---- runs in progress ----

// Engine runs in progress on the active engine: those whose run id begins "remote-job-", and
// those whose run id is unattended (is_unattended_run). The automation runner adds 1 when such
// a run starts and takes 1 away when it ends or is dropped.
inline std::atomic<std::uint64_t> remote_job_runs{0};
inline std::atomic<std::uint64_t> unattended_runs{0};
// Command-line engine runs in progress whose conversation key is the key of the remote job
// running now: a run adds 1 when it starts and takes 1 away when it ends.
inline std::atomic<std::uint64_t> remote_job_cli_runs{0};

// The ids of background tasks created as unattended: nobody watches their runs, so a
// "bg-task-<id>" origin of theirs counts as unattended.
void mark_unattended_task(const std::string& task_id);
void forget_unattended_task(const std::string& task_id);
bool is_unattended_task(std::string_view task_id);

// ---- run origins ----

// "auto-…" and "monitor-…" runs, and "bg-task-<id>" of a task created unattended.
bool is_unattended_run(std::string_view id);
// An unattended run, or the gateway while an unattended run of the active engine uses it.
bool is_unattended_origin(std::string_view origin);
// The site of the remote job running now when the origin belongs to it (its key, or the
// gateway while every active gateway turn serves the job); none otherwise.
std::optional<std::string> job_site_for_origin(std::string_view origin);
// The value when the origin is attended and has no remote-job site, else none: unattended and
// remote-job runs never borrow the site the user has open.
std::optional<std::string> attended_only(std::string_view origin, std::optional<std::string> value);

}  // namespace qir::run_scope
