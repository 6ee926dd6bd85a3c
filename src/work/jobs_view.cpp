// The jobs view: the platform's list of remote jobs with the sealed fields opened where this
// desktop holds the session, and the cancellation of one job.
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "phone/e2e.hpp"
#include "phone/protocol_labels.hpp"
#include "phone/relay.hpp"
#include "shell/http_exchange.hpp"
#include "work/jobs.hpp"

#include <fmt/format.h>

namespace qir::jobs {
namespace {

namespace http = shell::http_exchange;

// The opened text's one member `key` when the opened text is a JSON object holding it as text.
std::optional<std::string> opened_member(shell::App& app, const std::string& sealed, e2e::Direction dir, std::string_view label,
                                         std::optional<std::string_view> job_id, const char* key) {
    auto opened = e2e::open_job_field(app, sealed, dir, label, job_id);
    if (!opened) return std::nullopt;
    auto doc = nlohmann::json::parse(*opened, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto member = doc.find(key);
    if (member == doc.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

void open_sealed_fields(shell::App& app, QIRJob& job) {
    job.prompt = opened_member(app, job.prompt, e2e::Direction::P2D, protocol_labels::JOB_PROMPT, std::nullopt, "prompt")
                     .value_or(SEALED_PROMPT_UNREADABLE);
    const std::pair<std::string*, std::string_view> texts[] = {{&job.response_text, protocol_labels::JOB_RESPONSE_TEXT},
                                                                {&job.error_message, protocol_labels::JOB_ERROR_MESSAGE}};
    for (auto [field, label] : texts) {
        if (unicode::trim_white_space(*field).empty()) continue;
        *field = opened_member(app, *field, e2e::Direction::D2P, label, job.id, "text").value_or(SEALED_TEXT_UNREADABLE);
    }
}

nlohmann::json optional_value(const std::optional<nlohmann::json>& value) { return value ? *value : nlohmann::json(nullptr); }

}  // namespace

std::string_view list_origin(const QIRJob& job, bool legacy_allowed) {
    if (job.e2e == E2E_PHONE_SEALED) return source_name(JobSource::Phone);
    if (job.e2e != 0) return source_name(JobSource::Refused);
    if (job.job_type == PLATFORM_JOB_TYPE) return source_name(JobSource::Platform);
    return source_name(legacy_allowed ? JobSource::PhoneLegacy : JobSource::Refused);
}

nlohmann::ordered_json listed_job(const QIRJob& job, std::string_view origin) {
    return {{"id", job.id},
            {"prompt", job.prompt},
            {"job_type", job.job_type},
            {"client_slug", job.client_slug},
            {"status", job.status},
            {"priority", job.priority},
            {"requires_approval", job.requires_approval},
            {"plan_json", optional_value(job.plan_json)},
            {"result_json", optional_value(job.result_json)},
            {"response_text", job.response_text},
            {"error_message", job.error_message},
            {"created_at", job.created_at},
            {"e2e", job.e2e},
            {"origin", origin},
            {"workspace_id", job.workspace_id},
            {"workspace_name", job.workspace_name},
            {"site_domain", job.site_domain}};
}

Result<nlohmann::ordered_json> get_pending_jobs(shell::App& app) {
    auto token = access_token(app);
    if (!token) return fail("Not authenticated");
    http::Request request;
    request.url = jobs_list_url(TRY(api_base_url(app)));
    request.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"X-Client-Type", "qir-desktop"}};
    request.time_limit = JOB_REQUEST_LIMIT;
    request.follow_redirects = false;
    request.body_limit = PLATFORM_REPLY_MAX_BYTES;
    auto reply = http::send(request);
    if (reply && reply->cut) reply = fail(std::string(PLATFORM_REPLY_TOO_LARGE));
    if (!reply) return fail(fmt::format("Request failed: {}", reply.error()));
    if (!reply->success()) return fail(fmt::format("Failed to fetch jobs ({}): {}", http::status_text(reply->status), http::body_text(*reply)));
    auto jobs = read_job_list(reply->body);
    if (!jobs) return fail(fmt::format("Failed to parse jobs response: {}", jobs.error()));

    const bool legacy_allowed = relay::legacy_relay_allowed(app);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& job : *jobs) {
        if (job.e2e == E2E_PHONE_SEALED) open_sealed_fields(app, job);
        list.push_back(listed_job(job, list_origin(job, legacy_allowed)));
    }
    return list;
}

Result<void> cancel_job(shell::App& app, const std::string& job_id) {
    auto token = access_token(app);
    if (!token) return fail("Not authenticated");
    // The id is one path segment: "a/../x" or "?x" would send the token to another endpoint.
    auto url = job_status_url(TRY(api_base_url(app)), job_id);
    if (!url) return fail(fmt::format("Not a job id: '{}'", job_id));
    http::Request request;
    request.method = "PATCH";
    request.url = *url;
    request.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"X-Client-Type", "qir-desktop"}, {"X-QIR-Device", device_id(app)}};
    request.json_body = status_body("cancelled").dump();
    request.time_limit = JOB_REQUEST_LIMIT;
    request.follow_redirects = false;
    auto reply = http::send(request);
    if (!reply) return fail(fmt::format("Request failed: {}", reply.error()));
    if (!reply->success()) return fail(fmt::format("Failed to cancel job ({}): {}", http::status_text(reply->status), http::body_text(*reply)));
    log::info("qir_desktop_lib::jobs", "[jobs] Job {} cancelled", job_id);
    return {};
}

}  // namespace qir::jobs
