#pragma once
// Remote jobs, the jobs the platform queues for this desktop: the record, the limits and texts
// that the worker, the runs, the deploys, the platform requests and the jobs view share, and
// this desktop's device id.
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

struct PlatformAnswer {
    long status = 0;
    std::string body;
};

// ---- the remote-job record ----

// Where an accepted job came from; its name in events and in the jobs list.
enum class JobSource { Phone, PhoneLegacy, Platform, Refused };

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

// ---- the jobs view ----

inline constexpr const char* SEALED_PROMPT_UNREADABLE = "Encrypted for another phone";
inline constexpr const char* SEALED_TEXT_UNREADABLE = "Encrypted under a retired key";

// This desktop's device id, shared with the phone relay: the setting "device_id", created as a
// random UUID v4 on first use.
std::string device_id(shell::App& app);

// ---- the run ----

inline constexpr std::chrono::seconds SITE_ATTEMPT_LIMIT{60};
inline constexpr std::chrono::milliseconds SITE_WAIT_STEP{250};
inline constexpr std::chrono::seconds SITE_ATTEMPT_GAP{30};
inline constexpr int SITE_ATTEMPTS = 3;

// "remote-job-{id}".
std::string run_origin(std::string_view job_id);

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

}  // namespace qir::jobs
