#pragma once
// The status reports of a remote job, as they leave this computer: sealed for a sealed job.
#include "work/jobs.hpp"

namespace qir::jobs {

// "executing" with the text to the platform (sealed for a sealed job) and to the front end;
// nothing without an access token.
void report_progress(shell::App& app, const QIRJob& job, const std::string& text);
// The status body as it may leave this computer: a sealed job's texts sealed for the session
// that opened it (a text that cannot be sealed is left out), its plan and result removed.
nlohmann::ordered_json report_final_status(shell::App& app, const QIRJob& job, nlohmann::ordered_json body);
// PATCH of the status body (after report_final_status) with the token; the reply's status.
Result<long> send_status_report(shell::App& app, const QIRJob& job, const std::string& token, nlohmann::ordered_json body);
// The same for a report that nothing waits on: no answer, or a status outside 200-299, is
// logged, and the job goes on as it would have.
void report_status(shell::App& app, const QIRJob& job, const std::string& token, nlohmann::ordered_json body);

}  // namespace qir::jobs
