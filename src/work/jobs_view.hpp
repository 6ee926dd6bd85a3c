#pragma once
// The jobs view: the platform's list of remote jobs with the sealed fields opened where this
// desktop holds the session, and the cancellation of one job.
#include "work/jobs.hpp"

namespace qir::jobs {

// The origin the list shows: "phone" for a sealed job, "platform" for the platform's own,
// "phone_legacy" while the legacy relay is allowed, else "refused". A seal the worker does not
// know (e2e neither 0 nor 2) is refused there, so it shows as refused.
std::string_view list_origin(const QIRJob& job, bool legacy_allowed);
// The listed job with its keys in the view's order and the computed "origin".
nlohmann::ordered_json listed_job(const QIRJob& job, std::string_view origin);

// The remote jobs the platform lists, sealed fields opened where this desktop can.
Result<nlohmann::ordered_json> get_pending_jobs(shell::App& app);
// Tells the platform the job is cancelled.
Result<void> cancel_job(shell::App& app, const std::string& job_id);

}  // namespace qir::jobs
