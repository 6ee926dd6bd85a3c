#pragma once
// Remote jobs: the worker that claims, runs and reports the jobs the platform queues for
// this desktop.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qir::jobs {

inline constexpr std::chrono::seconds WORKER_FIRST_DELAY{15};
inline constexpr std::chrono::seconds WORKER_PERIOD{10};
inline constexpr std::chrono::seconds WORKER_MAX_WAIT{300};

// The ids of the remote jobs the worker records as started from the paired phone: their
// approvals are answered there.
inline Locked<std::set<std::string>> PHONE_STARTED_JOBS;
// The worker's jobs other than deploys running now.
inline std::atomic<std::uint64_t> PHONE_JOB_RUNS{0};

inline constexpr std::size_t PLATFORM_BODY_MAX = 12'000;  // characters of a reply shown to the model
inline constexpr std::chrono::seconds PLATFORM_REQUEST_LIMIT{30};
inline constexpr std::chrono::seconds JOB_REQUEST_LIMIT{10};
inline constexpr const char* NOT_SIGNED_IN =
    "Not signed in to Torvan. Ask the user to sign in under Settings → Account, then retry.";

// One key of the settings store when it holds a JSON string (an empty one included); nothing
// when absent, not a string or the store cannot be opened.
std::optional<std::string> store_string(shell::App& app, const std::string& key);
// The vault's "auth.access_token" when non-empty, else the setting "auth_access_token" when
// non-empty.
std::optional<std::string> access_token(shell::App& app);
// The platform's base address (the setting "api_base_url" or the built-in address).
std::string api_base_url(shell::App& app);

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
