#pragma once
// The remote-job worker: one claim at a time, the job's source and sealed prompt, its target,
// the owner's approval on this computer or a paired phone, the run and its reports.
#include "work/jobs.hpp"

#include <chrono>
#include <functional>
#include <stop_token>

namespace qir::jobs {

inline constexpr std::chrono::seconds WORKER_FIRST_DELAY{15};
inline constexpr std::chrono::seconds WORKER_PERIOD{10};
inline constexpr std::chrono::seconds WORKER_MAX_WAIT{300};

// The wait before a round after `not_registered` consecutive 404 claim replies:
// 10, then min(10 × 2^min(n, 5), 300), that is 20, 40, 80, 160, 300, 300, ...
std::chrono::seconds worker_wait(unsigned not_registered);

// One round: the claim and, when it hands out a job, that job to its end. Answers the count
// of consecutive 404 replies after it (only a 404 raises it, only a 2xx resets it).
unsigned claim_round(shell::App& app, unsigned not_registered);
using Round = std::function<unsigned(shell::App& app, unsigned not_registered)>;

// The remote-job worker: started after 15 s, then a round after each `worker_wait`, so the
// first claim goes out 25 s after start.
rt::Timer spawn_job_worker(shell::App& app);
// The same timing around another round.
rt::Timer spawn_job_worker(shell::App& app, Round round);

inline constexpr const char* REFUSED_SEALED =
    "Refused: this job's encrypted prompt could not be opened on this computer, so it did not run. Send it again from your phone.";
inline constexpr const char* REFUSED_UNSEALED =
    "Refused: this job was not end-to-end encrypted by a paired phone, so it did not run. Update QIR Mobile and send it again.";

// Decides where a claimed job came from and opens a sealed prompt (the job then carries the
// sealed fields, its opening session and no plain plan or result); the refusal text otherwise.
Result<void> accept_source(shell::App& app, QIRJob& job, bool legacy_allowed);

// The approval watcher: every 5 s the platform's status of the held job; a refusal there
// withdraws the job's pending approval. Ends when `stop` fires or after a withdrawal.
void watch_job_approval(shell::App& app, const QIRJob& job, std::stop_token stop);

}  // namespace qir::jobs
