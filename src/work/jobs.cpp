#include "work/jobs.hpp"

#include "core/log.hpp"
#include "phone/relay.hpp"

#include <algorithm>
#include <mutex>
#include <atomic>
#include <memory>

namespace qir::jobs {

std::string device_id(shell::App& app) { return relay::device_id(app); }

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

rt::Timer spawn_job_worker(shell::App& app, shell::Pass<bool> pass) {
    // Only the loop's own runs touch the streak, one at a time.
    auto failures = std::make_shared<unsigned>(0);
    return shell::run_loop(app, WORKER_FIRST_DELAY, [pass = std::move(pass), failures](shell::App& app) -> rt::Duration {
        *failures = pass(app) ? 0 : *failures + 1;
        return worker_wait(*failures);
    });
}

}  // namespace qir::jobs
