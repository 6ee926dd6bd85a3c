// The remote-job worker: one claim at a time, the job's source and sealed prompt, its target,
// the owner's approval on this computer or a paired phone, the run and its reports.
#include "work/jobs.hpp"

#include "core/json_strict.hpp"
#include "core/log.hpp"
#include "core/phone_crypto.hpp"
#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "phone/e2e.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/protocol_labels.hpp"
#include "phone/relay.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/audit.hpp"
#include "tools/approval_gate.hpp"
#include "work/job_workspace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <memory>

namespace qir::jobs {
namespace {

namespace http = shell::http_exchange;
using Ordered = nlohmann::ordered_json;


constexpr const char* NOT_REGISTERED_LOG =
    "[jobs] This device is not registered (or has been deactivated) for the signed-in account. Re-register it in QIR to "
    "receive jobs. device_id={} attempts={}";
constexpr const char* LOST_TOKEN_LOG = "[jobs] Lost auth token during job execution";
constexpr std::size_t UNPARSED_BODY_SHOWN = 300;

constexpr const char* NOT_PARKED = "Not approved: the job could not be parked for approval, so it did not run.";
constexpr const char* NOT_APPROVED_EXPIRED = "Not approved: the approval request expired before anyone answered, so the job did not run.";
constexpr const char* NOT_APPROVED = "Not approved: it was refused, or approved without this computer or a paired phone's Face ID, so the job did not run.";
constexpr const char* PHONE_WAITING = "Waiting for your approval with Face ID in QIR Mobile: {}";
constexpr const char* DESKTOP_WAITING = "Waiting for approval to run: {}";
constexpr const char* PHONE_WAITING_EVENT = "Waiting for your approval with Face ID in QIR Mobile…";
constexpr const char* DESKTOP_WAITING_EVENT = "Waiting for approval on this computer, or with Face ID on a paired phone…";
constexpr std::size_t CARD_PROMPT_CHARS = 200;

constexpr const char* REMOTE_JOB_ACTION = "qir_remote_job";
constexpr const char* DEPLOY_JOB_ACTION = "qir_deploy_job";
constexpr const char* APPROVAL_AUDIT_TYPE = "job_approval";

constexpr std::array<std::string_view, 5> PLATFORM_REFUSALS = {"failed", "denied", "expired", "rejected", "cancelled"};

bool from_phone(const QIRJob& job) { return job.source == JobSource::Phone || job.source == JobSource::PhoneLegacy; }

std::string_view variant_name(const std::optional<JobSource>& source) {
    if (!source) return "no source";
    switch (*source) {
        case JobSource::Phone: return "Phone";
        case JobSource::PhoneLegacy: return "PhoneLegacy";
        case JobSource::Platform: return "Platform";
        case JobSource::Refused: break;
    }
    return "Refused";
}

std::string_view open_error_kind(e2e::OpenError error) {
    switch (error) {
        case e2e::OpenError::NoSession: return "no_session";
        case e2e::OpenError::NotAccepted: return "undecryptable";
        case e2e::OpenError::Malformed: return "bad_version";
        case e2e::OpenError::Replay: return "replayed";
    }
    return "undecryptable";
}

// ---- the sealed prompt ----

struct SealedFields {
    std::string job_type, client_slug, workspace_id, prompt, site_domain;
};

bool is_top_object(std::span<const json_strict::Level> open) { return open.size() == 1 && open[0].object; }

void wipe_strings(nlohmann::json& value) {
    if (value.is_string()) phone_crypto::wipe(value.get_ref<std::string&>());
    else if (value.is_structured())
        for (auto& item : value) wipe_strings(item);
}

// Exactly the four keys, or those and a non-empty "site_domain", all texts.
std::optional<SealedFields> read_sealed_fields(std::string_view text) {
    if (!json_strict::members_unique(text, is_top_object)) return std::nullopt;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    std::optional<SealedFields> fields;
    if (doc.is_object() && (doc.size() == 4 || doc.size() == 5) &&
        std::ranges::all_of(doc, [](const nlohmann::json& v) { return v.is_string(); })) {
        auto text_of = [&](const char* key) -> std::optional<std::string> {
            auto found = doc.find(key);
            if (found == doc.end()) return std::nullopt;
            return found->get<std::string>();
        };
        auto job_type = text_of("job_type"), client = text_of("client_slug"), workspace = text_of("workspace_id"),
             prompt = text_of("prompt");
        auto site = text_of("site_domain");
        const bool shaped = job_type && client && workspace && prompt && (doc.size() == 4 || (site && !site->empty()));
        if (shaped) fields = SealedFields{*job_type, *client, *workspace, *prompt, site.value_or("")};
    }
    if (!doc.is_discarded()) wipe_strings(doc);
    return fields;
}

Result<void> open_sealed_prompt(shell::App& app, QIRJob& job) {
    job.source = JobSource::Refused;
    std::expected<e2e::Opened, e2e::OpenError> opened = std::unexpected(e2e::OpenError::NoSession);
    if (auto state = e2e_sessions::e2e_replay_state(app)) {
        auto held = state->lock();
        opened = e2e::open_envelope(*held, job.prompt, e2e::Channel::Job, protocol_labels::JOB_PROMPT, job.id);
    }
    if (!opened) {
        log::warn(LOG_TARGET, "[jobs] job {} prompt refused ({})", job.id, open_error_kind(opened.error()));
        return fail(REFUSED_SEALED);
    }
    std::string text(opened->plaintext.begin(), opened->plaintext.end());
    auto fields = read_sealed_fields(text);
    phone_crypto::wipe(text);
    if (!fields) return fail(REFUSED_SEALED);
    if (fields->site_domain != job.site_domain || fields->job_type != job.job_type || fields->client_slug != job.client_slug ||
        fields->workspace_id != job.workspace_id) {
        log::warn(LOG_TARGET, "[jobs] job {} refused: its sealed job type, client, workspace or site differs from the job's", job.id);
        phone_crypto::wipe(fields->prompt);
        return fail(REFUSED_SEALED);
    }
    job.site_domain = std::move(fields->site_domain);
    job.workspace_id = std::move(fields->workspace_id);
    job.prompt = std::move(fields->prompt);
    job.opening_session = opened->sid;
    job.source = JobSource::Phone;
    // A sealed job never acts on the platform's plain plan or result.
    job.plan_json.reset();
    job.result_json.reset();
    return {};
}

// ---- requests ----

http::Request platform_request(std::string method, std::string url, const std::string& token) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"X-Client-Type", "qir-desktop"}};
    request.time_limit = JOB_REQUEST_LIMIT;
    // The bearer token must not follow a redirect anywhere.
    request.follow_redirects = false;
    return request;
}

Result<http::Response> claim(shell::App& app, const std::string& token) {
    auto request = platform_request("POST", claim_url(TRY(api_base_url(app))), token);
    request.json_body = claim_body(device_id(app)).dump();
    return http::send(request);
}

// The platform's status of the job: the text at "status" of a 2xx reply's object; none when
// the request failed, the reply was not 2xx or its body not readable.
std::optional<std::string> platform_status(shell::App& app, const QIRJob& job, const std::string& token) {
    auto base = api_base_url(app);
    if (!base) return std::nullopt;
    auto url = job_url(*base, job.id);
    if (!url) return std::nullopt;
    auto reply = http::send(platform_request("GET", *url, token));
    if (!reply || !reply->success()) return std::nullopt;
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    if (!doc.is_object()) return std::string();
    auto status = doc.find("status");
    return status != doc.end() && status->is_string() ? status->get<std::string>() : std::string();
}

// ---- ends of a job ----

// "failed" with the text to the platform (when a token can be read) and the front end.
void end_failed(shell::App& app, const QIRJob& job, const std::string& text) {
    auto token = access_token(app);
    if (!token) {
        log::warn(LOG_TARGET, LOST_TOKEN_LOG);
        return;
    }
    report_status(app, job, *token, status_body("failed", std::nullopt, text));
    app.emit("qir-job-failed", job_failed_payload(job.id, text));
    log::warn(LOG_TARGET, "[jobs] Job {} failed: {}", job.id, text);
}

void end_completed(shell::App& app, const QIRJob& job, const std::string& reply) {
    auto token = access_token(app);
    if (!token) {
        log::warn(LOG_TARGET, LOST_TOKEN_LOG);
        return;
    }
    report_status(app, job, *token, status_body("completed", reply));
    app.emit("qir-job-completed", job_completed_payload(job.id, reply));
    log::info(LOG_TARGET, "[jobs] Job {} completed", job.id);
}

// Keeps a phone job's id in PHONE_STARTED_JOBS until the worker is done with it.
class PhoneJobMark {
public:
    explicit PhoneJobMark(const QIRJob& job) : m_id(from_phone(job) ? std::optional<std::string>(job.id) : std::nullopt) {
        if (m_id) PHONE_STARTED_JOBS.lock()->insert(*m_id);
    }
    ~PhoneJobMark() {
        if (m_id) PHONE_STARTED_JOBS.lock()->erase(*m_id);
    }
    PhoneJobMark(const PhoneJobMark&) = delete;
    PhoneJobMark& operator=(const PhoneJobMark&) = delete;

private:
    std::optional<std::string> m_id;
};

// Counts a phone job's run in PHONE_JOB_RUNS while it lasts.
class PhoneRunCount {
public:
    explicit PhoneRunCount(bool counted) : m_counted(counted) {
        if (m_counted) PHONE_JOB_RUNS.fetch_add(1);
    }
    ~PhoneRunCount() {
        if (m_counted) PHONE_JOB_RUNS.fetch_sub(1);
    }
    PhoneRunCount(const PhoneRunCount&) = delete;
    PhoneRunCount& operator=(const PhoneRunCount&) = delete;

private:
    bool m_counted;
};

// ---- the hold for approval ----

std::string card_description(const QIRJob& job, const std::optional<workspaces::WorkspaceEntry>& workspace,
                             const std::optional<std::string>& site) {
    std::string where;
    if (site) where = fmt::format(" for {}", *site);
    else if (workspace) where = fmt::format(" in {}", workspace->name);
    return fmt::format("{}{}: {}", job.source == JobSource::Platform ? "Submitted by the Torvan platform" : "Job from your phone", where,
                       unicode::first_chars(job.prompt, CARD_PROMPT_CHARS));
}

nlohmann::json text_or_null(const std::optional<std::string>& text) { return text ? nlohmann::json(*text) : nlohmann::json(nullptr); }

// The owner's answer: none when the job may run, else the refusal text.
std::optional<std::string> await_approval(shell::App& app, const QIRJob& job, const nlohmann::json& arguments,
                                          const std::string& description) {
    const char* action = is_deploy(job) ? DEPLOY_JOB_ACTION : REMOTE_JOB_ACTION;
    std::stop_source watching;
    auto watcher_done = std::make_shared<std::promise<void>>();
    auto watcher_ended = watcher_done->get_future();
    rt::spawn([&app, job, token = watching.get_token(), watcher_done] {
        watch_job_approval(app, job, token);
        watcher_done->set_value();
    });
    auto outcome = cloud_llm::request_action_approval(app, run_origin(job.id), action, arguments, description,
                                                      cloud_llm::REMOTE_JOB_APPROVAL_EXPIRY_SECS);
    watching.request_stop();
    watcher_ended.wait();

    using Kind = cloud_llm::ApprovalOutcome::Kind;
    if (outcome.kind == Kind::Approved) {
        audit::record_deferred(app, APPROVAL_AUDIT_TYPE, action, job.id, "approved");
        return std::nullopt;
    }
    return outcome.kind == Kind::Expired ? NOT_APPROVED_EXPIRED : NOT_APPROVED;
}

void run_approved(shell::App& app, const QIRJob& job, const std::string& accepted_token,
                  const std::optional<workspaces::WorkspaceEntry>& workspace, const std::optional<std::string>& site) {
    report_status(app, job, access_token(app).value_or(accepted_token), status_body("executing"));
    Result<std::string> outcome = fail("");
    {
        PhoneRunCount counted(from_phone(job) && !is_deploy(job));
        outcome = run_job(app, job, workspace, site);
    }
    if (outcome) end_completed(app, job, *outcome);
    else end_failed(app, job, outcome.error());
}

void hold_and_run(shell::App& app, const QIRJob& job, const std::string& token, const std::optional<workspaces::WorkspaceEntry>& workspace,
                  const std::optional<std::string>& site) {
    const bool phone = from_phone(job);
    auto parked = send_status_report(app, job, token,
                                     status_body("awaiting_approval", fmt::format(fmt::runtime(phone ? PHONE_WAITING : DESKTOP_WAITING), job.prompt)));
    if (!parked || *parked < 200 || *parked > 299) {
        log::warn(LOG_TARGET, "[jobs] Could not park job {} for approval", job.id);
        end_failed(app, job, NOT_PARKED);
        return;
    }
    app.emit("qir-job-progress", job_progress_payload(job.id, "awaiting_approval", phone ? PHONE_WAITING_EVENT : DESKTOP_WAITING_EVENT));
    log::info(LOG_TARGET, "[jobs] Job {} awaiting approval", job.id);

    nlohmann::json arguments{{"id", job.id}, {"job_type", job.job_type}, {"prompt", job.prompt}, {"client_slug", job.client_slug}};
    if (is_deploy(job)) {
        auto config = deploy_config_id(job);
        if (!config) {
            log::warn(LOG_TARGET, "[jobs] Job {} cannot be approved: {}", job.id, config.error());
            end_failed(app, job, fmt::format("Not run: {}", config.error()));
            return;
        }
        arguments["config_id"] = *config;
    } else {
        arguments["workspace_id"] = text_or_null(workspace ? std::optional(workspace->id) : std::nullopt);
        arguments["workspace_name"] = text_or_null(workspace ? std::optional(workspace->name) : std::nullopt);
        arguments["site_domain"] = text_or_null(site);
    }

    if (auto refused = await_approval(app, job, arguments, card_description(job, workspace, site))) {
        log::info(LOG_TARGET, "[jobs] Job {} not approved; closing it as failed", job.id);
        report_status(app, job, access_token(app).value_or(token), status_body("failed", std::nullopt, *refused));
        end_failed(app, job, *refused);
        return;
    }
    run_approved(app, job, token, workspace, site);
}

void handle_job(shell::App& app, QIRJob job, const std::string& claim_token) {
    auto accepted = accept_source(app, job, relay::legacy_relay_allowed(app));
    log::info(LOG_TARGET, "[jobs] Claimed job {} ({})", job.id, variant_name(job.source));
    if (!accepted) {
        report_status(app, job, claim_token, status_body("failed", std::nullopt, accepted.error()));
        app.emit("qir-job-failed", job_failed_payload(job.id, accepted.error()));
        return;
    }
    app.emit("qir-job-received", job_received_payload(job));
    auto token = access_token(app);
    if (!token) return;

    std::optional<std::string> site;
    std::optional<workspaces::WorkspaceEntry> workspace;
    std::optional<std::string> refusal;
    if (auto target = check_job_target(app, job); !target) {
        refusal = target.error();
    } else if (site = *target; !site && !is_deploy(job)) {
        auto chosen = choose_workspace(job, job_workspace::visible_workspaces(app));
        if (chosen) workspace = *chosen;
        else refusal = chosen.error();
    }
    PhoneJobMark marked(job);
    if (refusal) {
        end_failed(app, job, *refusal);
        return;
    }
    hold_and_run(app, job, *token, workspace, site);
}

}  // namespace

std::string device_id(shell::App& app) { return relay::device_id(app); }

std::chrono::seconds worker_wait(unsigned not_registered) {
    if (not_registered == 0) return WORKER_PERIOD;
    auto wait = WORKER_PERIOD * (1u << std::min(not_registered, 5u));
    return std::min<std::chrono::seconds>(wait, WORKER_MAX_WAIT);
}

std::string run_origin(std::string_view job_id) { return fmt::format("remote-job-{}", job_id); }

Result<void> accept_source(shell::App& app, QIRJob& job, bool legacy_allowed) {
    if (job.e2e == E2E_PHONE_SEALED) return open_sealed_prompt(app, job);
    if (job.e2e == 0) {
        if (job.job_type == PLATFORM_JOB_TYPE) {
            job.source = JobSource::Platform;
            return {};
        }
        job.source = legacy_allowed ? JobSource::PhoneLegacy : JobSource::Refused;
        if (legacy_allowed) return {};
        return fail(REFUSED_UNSEALED);
    }
    job.source = JobSource::Refused;
    return fail(REFUSED_SEALED);
}

void watch_job_approval(shell::App& app, const QIRJob& job, std::stop_token stop) {
    while (rt::sleep_for(std::chrono::seconds(5), stop)) {
        auto token = access_token(app);
        if (!token) continue;
        auto status = platform_status(app, job, *token);
        if (!status || stop.stop_requested()) continue;
        if (std::ranges::find(PLATFORM_REFUSALS, *status) != PLATFORM_REFUSALS.end()) {
            log::info(LOG_TARGET, "[jobs] Job {} was refused on the platform ({}); withdrawing its approval", job.id, *status);
            approval_gate::withdraw_for_run(app, run_origin(job.id));
            return;
        }
        if (*status == "approved")
            log::info(LOG_TARGET,
                      "[jobs] Job {}: the platform reports `approved`, which is not an approval here (#42); waiting for the desktop "
                      "or a signed phone approval",
                      job.id);
    }
}

unsigned claim_round(shell::App& app, unsigned not_registered) {
    auto token = access_token(app);
    if (!token) return not_registered;
    auto reply = claim(app, *token);
    if (!reply) {
        log::debug(LOG_TARGET, "[jobs] Claim request failed: {}", reply.error());
        return not_registered;
    }
    if (reply->success()) {
        if (reply->status == 204) return 0;
        const std::string body = http::body_text(*reply);
        auto claimed = read_claimed(body);
        if (!claimed) {
            log::warn(LOG_TARGET, "[jobs] Claimed a job but could not parse the response: {}", unicode::first_chars(body, UNPARSED_BODY_SHOWN));
            return 0;
        }
        if (*claimed) handle_job(app, std::move(**claimed), *token);
        return 0;
    }
    if (reply->status == 404) {
        if (not_registered < std::numeric_limits<unsigned>::max()) ++not_registered;
        if (not_registered == 1 || not_registered % 10 == 0) log::warn(LOG_TARGET, NOT_REGISTERED_LOG, device_id(app), not_registered);
        return not_registered;
    }
    if (reply->status == 401) {
        log::info(LOG_TARGET, "[jobs] Claim unauthorized — refreshing access token");
        refresh_after_unauthorized(app, security_settings::platform_base_url(app));
        return not_registered;
    }
    log::debug(LOG_TARGET, "[jobs] Claim returned {}", reply->status);
    return not_registered;
}

rt::Timer spawn_job_worker(shell::App& app) { return spawn_job_worker(app, claim_round); }

rt::Timer spawn_job_worker(shell::App& app, Round round) {
    // Only the loop's own runs touch these, one at a time.
    struct Streak {
        bool started = false;
        unsigned not_registered = 0;
    };
    auto streak = std::make_shared<Streak>();
    return shell::run_loop(app, WORKER_FIRST_DELAY, [round = std::move(round), streak](shell::App& app) -> rt::Duration {
        if (!std::exchange(streak->started, true)) log::info(LOG_TARGET, "[jobs] Job worker started");
        else streak->not_registered = round(app, streak->not_registered);
        return worker_wait(streak->not_registered);
    });
}

}  // namespace qir::jobs
