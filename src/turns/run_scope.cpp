#include "turns/run_scope.hpp"

#include "core/locked.hpp"
#include "turns/chat_turn.hpp"

#include <functional>
#include <set>

namespace qir::run_scope {
namespace {

// Each fact behind a lock of its own, held for one read or one write.
Locked<std::optional<RunningJob>>& running() {
    static Locked<std::optional<RunningJob>> job;
    return job;
}

Locked<std::optional<std::string>>& active() {
    static Locked<std::optional<std::string>> site;
    return site;
}

Locked<std::set<std::string, std::less<>>>& unattended_tasks() {
    static Locked<std::set<std::string, std::less<>>> ids;
    return ids;
}

}  // namespace

void set_running_job(std::optional<RunningJob> job) { *running().lock() = std::move(job); }

std::optional<RunningJob> running_job() { return *running().lock(); }

std::optional<std::string> running_job_site() {
    auto job = running().lock();
    if (!*job) return std::nullopt;
    return (*job)->site_domain;
}

std::optional<std::string> active_site() { return *active().lock(); }

void set_active_site(std::optional<std::string> site) { *active().lock() = std::move(site); }

bool clear_active_site_if(std::string_view site) {
    auto held = active().lock();
    if (*held != site) return false;
    held->reset();
    return true;
}

void mark_unattended_task(const std::string& task_id) { unattended_tasks().lock()->insert(task_id); }

void forget_unattended_task(const std::string& task_id) { unattended_tasks().lock()->erase(task_id); }

bool is_unattended_task(std::string_view task_id) {
    auto ids = unattended_tasks().lock();
    return ids->find(task_id) != ids->end();
}

bool is_unattended_run(std::string_view id) {
    if (id.starts_with("auto-") || id.starts_with("monitor-")) return true;
    constexpr std::string_view TASK_PREFIX = "bg-task-";
    if (id.starts_with(TASK_PREFIX)) return is_unattended_task(id.substr(TASK_PREFIX.size()));
    return false;
}

bool is_unattended_origin(std::string_view origin) {
    return is_unattended_run(origin) || (origin == CLI_GATEWAY_ORIGIN && unattended_runs.load() != 0);
}

std::optional<std::string> job_site_for_origin(std::string_view origin) {
    std::optional<RunningJob> job = running_job();
    if (!job) return std::nullopt;
    bool gateway_serves_job = false;
    if (origin == CLI_GATEWAY_ORIGIN) {
        std::uint64_t runs = remote_job_cli_runs.load();
        gateway_serves_job = runs != 0 && runs == chat_turn::gateway_turn_count();
    }
    if (origin == job->key || gateway_serves_job) return job->site_domain;
    return std::nullopt;
}

std::optional<std::string> attended_only(std::string_view origin, std::optional<std::string> value) {
    if (is_unattended_origin(origin) || job_site_for_origin(origin)) return std::nullopt;
    return value;
}

}  // namespace qir::run_scope
