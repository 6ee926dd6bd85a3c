#include "work/jobs_status.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/protocol_labels.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "work/jobs_platform.hpp"
#include "work/jobs_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qir::jobs {
namespace {

namespace http = shell::http_exchange;
using Ordered = nlohmann::ordered_json;

}  // namespace

Ordered report_final_status(shell::App& app, const QIRJob& job, Ordered body) {
    if (job.e2e != E2E_PHONE_SEALED) return body;
    if (!body.is_object()) body = Ordered::object();
    body.erase("plan_json");
    body.erase("result_json");
    const std::pair<const char*, std::string_view> fields[] = {{"response_text", protocol_labels::JOB_RESPONSE_TEXT},
                                                               {"error_message", protocol_labels::JOB_ERROR_MESSAGE}};
    for (auto [key, label] : fields) {
        auto found = body.find(key);
        if (found == body.end()) continue;
        std::string text = found->is_string() ? found->get<std::string>() : std::string();
        if (unicode::trim_white_space(text).empty()) {
            *found = "";
            continue;
        }
        Result<std::string> sealed = fail("no end-to-end session opened this job");
        if (job.opening_session) {
            if (auto state = e2e_sessions::e2e_replay_state(app)) {
                auto held = state->lock();
                auto message = e2e_sessions::seal_for_phone(*held, *job.opening_session, e2e::Channel::Job, label, job.id,
                                                            nlohmann::json{{"text", text}}.dump());
                if (message) sealed = std::move(message->envelope);
                else sealed = fail(message.error());
            } else {
                sealed = fail("end-to-end state unavailable");
            }
        }
        if (sealed) {
            *found = *sealed;
        } else {
            body.erase(key);
            log::warn(LOG_TARGET, "[jobs] {} left out of the status report: it could not be sealed ({})", key, sealed.error());
        }
    }
    return body;
}

Result<long> send_status_report(shell::App& app, const QIRJob& job, const std::string& token, Ordered body) {
    auto url = job_status_url(TRY(api_base_url(app)), job.id);
    if (!url) return fail(fmt::format("Not a job id: '{}'", job.id));
    http::Request request;
    request.method = "PATCH";
    request.url = *url;
    request.headers = {{"Authorization", fmt::format("Bearer {}", token)}, {"X-Client-Type", "qir-desktop"}, {"X-QIR-Device", device_id(app)}};
    request.json_body = report_final_status(app, job, std::move(body)).dump();
    request.time_limit = JOB_REQUEST_LIMIT;
    request.follow_redirects = false;
    auto reply = http::send(request);
    if (!reply) return fail(reply.error());
    return reply->status;
}

void report_status(shell::App& app, const QIRJob& job, const std::string& token, Ordered body) {
    std::string status = body.value("status", "");
    auto sent = send_status_report(app, job, token, std::move(body));
    if (!sent) log::warn(LOG_TARGET, "[jobs] the platform did not get the status \"{}\" of job {}: {}", status, job.id, sent.error());
    else if (*sent < 200 || *sent > 299) log::warn(LOG_TARGET, "[jobs] the platform refused the status \"{}\" of job {} ({})", status, job.id, *sent);
}

void report_progress(shell::App& app, const QIRJob& job, const std::string& text) {
    auto token = access_token(app);
    if (!token) return;
    report_status(app, job, *token, status_body("executing", text));
    app.emit("qir-job-progress", job_progress_payload(job.id, "executing", text));
}

}  // namespace qir::jobs
