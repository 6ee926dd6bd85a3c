#include "work/jobs.hpp"

#include "core/log.hpp"
#include "phone/relay.hpp"

#include <algorithm>
#include <mutex>
#include <atomic>
#include <memory>

namespace qir::jobs {

std::string device_id(shell::App& app) { return relay::device_id(app); }

namespace {
std::mutex g_running_lock;  // guards g_running
std::optional<RunningJob> g_running;
}  // namespace

void set_running_job(std::optional<RunningJob> job) {
    std::lock_guard guard(g_running_lock);
    g_running = std::move(job);
}

std::optional<RunningJob> running_job() {
    std::lock_guard guard(g_running_lock);
    return g_running;
}

std::optional<std::string> running_job_site() {
    std::lock_guard guard(g_running_lock);
    if (!g_running) return std::nullopt;
    return g_running->site_domain;
}

std::chrono::seconds worker_wait(unsigned failures) {
    if (failures == 0) return WORKER_PERIOD;
    auto wait = WORKER_PERIOD * (1u << std::min(failures, 5u));
    return std::min<std::chrono::seconds>(wait, WORKER_MAX_WAIT);
}

Result<void> run_worker_pass(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::jobs", "[jobs] the remote-job worker is not available yet");
    return fail("The remote-job worker is not available yet.");
}

rt::Timer spawn_job_worker(shell::App& app) {
    return spawn_job_worker(app, [](shell::App& a) { return run_worker_pass(a).has_value(); });
}

rt::Timer spawn_job_worker(shell::App& app, Pass pass) {
    // Only the loop's own runs touch the streak, one at a time.
    auto failures = std::make_shared<unsigned>(0);
    return rt::run_loop(WORKER_FIRST_DELAY, [&app, pass = std::move(pass), failures](std::stop_token) -> std::optional<rt::Duration> {
        *failures = pass(app) ? 0 : *failures + 1;
        return worker_wait(*failures);
    });
}

}  // namespace qir::jobs
