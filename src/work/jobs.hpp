#pragma once
// Remote jobs: the worker that claims, runs and reports the jobs the platform queues for
// this desktop.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"
#include "work/workspaces.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::jobs {

inline constexpr std::chrono::seconds WORKER_FIRST_DELAY{15};
inline constexpr std::chrono::seconds WORKER_PERIOD{10};
inline constexpr std::chrono::seconds WORKER_MAX_WAIT{300};

// The ids of the remote jobs from the paired phone that the worker holds, from its checks
// until the job ends: their approvals are answered there.
inline Locked<std::set<std::string>> PHONE_STARTED_JOBS;
// The phone's jobs other than deploys running now.
inline std::atomic<std::uint64_t> PHONE_JOB_RUNS{0};

// The logger target of the remote-job code.
inline constexpr std::string_view LOG_TARGET = "qir_desktop_lib::jobs";

inline constexpr std::size_t PLATFORM_BODY_MAX = 12'000;  // characters of a reply shown to the model
inline constexpr std::chrono::seconds PLATFORM_REQUEST_LIMIT{30};
inline constexpr std::chrono::seconds JOB_REQUEST_LIMIT{10};
// The platform answers JSON documents: a job list, a job, a tool's answer. A longer reply is
// not read, and the request fails with PLATFORM_REPLY_TOO_LARGE.
inline constexpr std::size_t PLATFORM_REPLY_MAX_BYTES = 4 * 1024 * 1024;
inline constexpr std::string_view PLATFORM_REPLY_TOO_LARGE = "the reply was larger than 4 MiB, so it was not read";
inline constexpr const char* NOT_SIGNED_IN =
    "Not signed in to Torvan. Ask the user to sign in under Settings → Account, then retry.";

// One key of the settings store when it holds a JSON string (an empty one included); nothing
// when absent, not a string or the store cannot be opened.
std::optional<std::string> store_string(shell::App& app, const std::string& key);
// The vault's "auth.access_token" when non-empty, else the setting "auth_access_token" when
// non-empty.
std::optional<std::string> access_token(shell::App& app);
// The platform's base address (the setting "api_base_url" or the built-in address), once it
// is one that tokens may be sent to (security_settings::safe_platform_base_url).
Result<std::string> api_base_url(shell::App& app);

struct PlatformAnswer {
    long status = 0;
    std::string body;
};
// One request with the bearer token, the device header and a JSON content type, 30 s at most.
// Only GET, PUT, POST, PATCH and DELETE are sent.
Result<PlatformAnswer> send_platform_request(const std::string& method, const std::string& url, const std::string& token,
                                             const std::string& device_id, const std::optional<nlohmann::json>& body);
// The platform tools' request as the signed-in user: a 401 refreshes the token once, asks for
// a workspace publication and sends the request again. The reply as "HTTP {status} {method}
// {path}\n{body}", the body cut to 12,000 characters; a non-2xx status is a failure.
Result<std::string> platform_api_request(shell::App& app, std::string method, std::string path,
                                         const std::optional<std::string>& query, const std::optional<nlohmann::json>& body);
// After a 401 seen by the worker or the publisher: trades the refresh token, stores the new
// tokens and asks for a publication; three failures in a row announce "session-expired".
void refresh_after_unauthorized(shell::App& app, const std::string& base);

// The platform tools of the hosted engines (torvan_read, torvan_write).
void install_platform_tools();

// ---- the remote-job record ----

// Where an accepted job came from; its name in events and in the jobs list.
enum class JobSource { Phone, PhoneLegacy, Platform, Refused };
std::string_view source_name(JobSource source);  // "phone", "phone_legacy", "platform", "refused"

inline constexpr std::uint8_t E2E_PHONE_SEALED = 2;
inline constexpr const char* PLATFORM_JOB_TYPE = "qir_space_change_proposal";

// One job as the platform sends it. Texts accept JSON strings only; plan_json and result_json
// take any value (null counts as absent); e2e, workspace_id, workspace_name and site_domain
// may be missing.
struct QIRJob {
    std::string id, prompt, job_type, client_slug, status;
    std::int32_t priority = 0;
    bool requires_approval = false;
    std::optional<nlohmann::json> plan_json, result_json;
    std::string response_text, error_message, created_at;
    std::uint8_t e2e = 0;
    std::string workspace_id, workspace_name, site_domain;
    // Desktop only, never read from or written to JSON.
    std::optional<std::string> opening_session;
    std::optional<JobSource> source;
};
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

// ---- the jobs view ----

inline constexpr const char* SEALED_PROMPT_UNREADABLE = "Encrypted for another phone";
inline constexpr const char* SEALED_TEXT_UNREADABLE = "Encrypted under a retired key";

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

// This desktop's device id, shared with the phone relay: the setting "device_id", created as a
// random UUID v4 on first use.
std::string device_id(shell::App& app);

// ---- the worker ----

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

// A 2xx claim reply's body: blank is no job; a bare record, else the wrapped form.
Result<std::optional<QIRJob>> read_claimed(std::string_view body);

inline constexpr const char* REFUSED_SEALED =
    "Refused: this job's encrypted prompt could not be opened on this computer, so it did not run. Send it again from your phone.";
inline constexpr const char* REFUSED_UNSEALED =
    "Refused: this job was not end-to-end encrypted by a paired phone, so it did not run. Update QIR Mobile and send it again.";

// Decides where a claimed job came from and opens a sealed prompt (the job then carries the
// sealed fields, its opening session and no plain plan or result); the refusal text otherwise.
Result<void> accept_source(shell::App& app, QIRJob& job, bool legacy_allowed);

// The site a job works on: none, the checked domain, or the refusal text.
Result<std::optional<std::string>> check_job_target(shell::App& app, const QIRJob& job);
// Lower case, every run of characters other than letters and digits (any script) one space,
// trimmed.
std::string normalize_words(std::string_view text);
// Whether the prompt names the workspace: by its words, by a web address's site key, or by
// one word squashed alike; never for a name that squashes to fewer than 3 characters.
bool workspace_matches(std::string_view name, std::string_view prompt);
// The registered workspace the job runs in (none: it runs without one), or the refusal text.
Result<std::optional<workspaces::WorkspaceEntry>> choose_workspace(const QIRJob& job,
                                                                   const std::vector<workspaces::WorkspaceEntry>& registered);

// The approval watcher: every 5 s the platform's status of the held job; a refusal there
// withdraws the job's pending approval. Ends when `stop` fires or after a withdrawal.
void watch_job_approval(shell::App& app, const QIRJob& job, std::stop_token stop);

// ---- the run ----

inline constexpr std::chrono::seconds SITE_ATTEMPT_LIMIT{60};
inline constexpr std::chrono::milliseconds SITE_WAIT_STEP{250};
inline constexpr std::chrono::seconds SITE_ATTEMPT_GAP{30};
inline constexpr int SITE_ATTEMPTS = 3;

// "remote-job-{id}".
std::string run_origin(std::string_view job_id);
// Runs one approved job: the deploy run for "deploy", the active engine for the rest.
Result<std::string> run_job(shell::App& app, const QIRJob& job, const std::optional<workspaces::WorkspaceEntry>& workspace,
                            const std::optional<std::string>& site);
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

// ---- deploys ----

inline constexpr std::chrono::seconds DEPLOY_REQUEST_LIMIT{30};
inline constexpr std::chrono::seconds DEPLOY_POLL_PERIOD{5};
inline constexpr std::chrono::seconds DEPLOY_POLL_LIMIT{15};
inline constexpr std::chrono::seconds DEPLOY_LOG_REPORT_GAP{20};
inline constexpr std::chrono::minutes DEPLOY_DEADLINE{30};
inline constexpr unsigned DEPLOY_UNREACHABLE_LIMIT = 10;
inline constexpr unsigned DEPLOY_REJECTED_LIMIT = 5;
inline constexpr const char* DEPLOY_NOT_CONFIGURED =
    "Deploy jobs are not configured on this desktop. Add the deployer token under Settings → Deployment before queueing a deploy.";

// The config id of a deploy job: the plan's "config_id" and the prompt's mention must agree.
Result<std::int64_t> deploy_config_id(const QIRJob& job);
// The one config id the text names ("config 12", "config #12", "config_id=12", "Config ID: 12").
std::optional<std::int64_t> config_id_from_text(std::string_view text);
// The last 40 lines, cut to their last 4,000 characters behind "…".
std::string log_tail(std::string_view text);
// Queues the deploy with the deploy service and follows it to its end.
Result<std::string> run_deploy(shell::App& app, const QIRJob& job);
// {"url", "has_token"}: the configured address (empty when none, no default) and whether a
// token is kept.
nlohmann::ordered_json deployer_config(shell::App& app);

}  // namespace qir::jobs
