#pragma once
// The remote-job record as the platform sends it, and the job endpoints' addresses and bodies.
#include "work/jobs.hpp"

namespace qir::jobs {

std::string_view source_name(JobSource source);  // "phone", "phone_legacy", "platform", "refused"
// "deploy" in any ASCII case.
bool is_deploy(const QIRJob& job);
// A record as an object or as the array of its values in field order; the failure names what
// is wrong: "missing field `id`", "duplicate field `id`", "invalid type: ...".
Result<QIRJob> read_job(const nlohmann::json& value);
// The list reply: a JSON array of records, whose objects may not repeat a key.
Result<std::vector<QIRJob>> read_job_list(std::string_view text);
// The claim reply {"job": record or null}; a missing "job" is no job, a repeated one fails.
Result<std::optional<QIRJob>> read_claim_response(std::string_view text);

// The four endpoints, {base} without its trailing "/" and the id as one path segment.
std::string claim_url(const std::string& base);
std::optional<std::string> job_status_url(const std::string& base, std::string_view job_id);
std::optional<std::string> job_url(const std::string& base, std::string_view job_id);
std::string jobs_list_url(const std::string& base);
// {"device_id", "capabilities": ["site_jobs"]}.
nlohmann::ordered_json claim_body(const std::string& device_id);
// {"status"} with "response_text" or "error_message" when given.
nlohmann::ordered_json status_body(std::string_view status, std::optional<std::string> response_text = std::nullopt,
                                   std::optional<std::string> error_message = std::nullopt);

// The front end's job events; their texts are the opened ones, never sealed.
// "qir-job-received": an accepted job, its origin the source's name or null.
nlohmann::ordered_json job_received_payload(const QIRJob& job);
// "qir-job-progress": "awaiting_approval" with the waiting text, or "executing" with a progress text.
nlohmann::ordered_json job_progress_payload(std::string_view job_id, std::string_view status, std::string_view text);
// "qir-job-completed".
nlohmann::ordered_json job_completed_payload(std::string_view job_id, std::string_view reply);
// "qir-job-failed".
nlohmann::ordered_json job_failed_payload(std::string_view job_id, std::string_view error);

// A 2xx claim reply's body: blank is no job; a bare record, else the wrapped form.
Result<std::optional<QIRJob>> read_claimed(std::string_view body);

}  // namespace qir::jobs
