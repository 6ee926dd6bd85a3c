#pragma once
// Remote jobs: the worker that claims, runs and reports the jobs the platform queues for
// this desktop.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace qir::jobs {

inline constexpr std::chrono::seconds WORKER_FIRST_DELAY{15};
inline constexpr std::chrono::seconds WORKER_PERIOD{10};
inline constexpr std::chrono::seconds WORKER_MAX_WAIT{300};

// The ids of the remote jobs the worker records as started from the paired phone: their
// approvals are answered there.
inline Locked<std::set<std::string>> PHONE_STARTED_JOBS;
// The worker's jobs other than deploys running now.
inline std::atomic<std::uint64_t> PHONE_JOB_RUNS{0};

// This desktop's device id, shared with the phone relay: the setting "device_id", created as a
// random UUID v4 on first use.
std::string device_id(shell::App& app);

// The wait after `failures` consecutive failed passes (0: the pass succeeded):
// 10, then min(10 × 2^min(n, 5), 300), that is 20, 40, 80, 160, 300, 300, ...
std::chrono::seconds worker_wait(unsigned failures);

// One pass: claims, checks, runs and reports the waiting jobs.
Result<void> run_worker_pass(shell::App& app);

// The remote-job worker: a first pass after 15 s, then `worker_wait` of the failure streak.
rt::Timer spawn_job_worker(shell::App& app);
// The same timing around another pass, which answers whether it went without failure.
rt::Timer spawn_job_worker(shell::App& app, shell::Pass<bool> pass);

}  // namespace qir::jobs
