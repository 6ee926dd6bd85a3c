// The remote-job record as the platform sends it, and the job endpoints' addresses and bodies.
#include "account/auth.hpp"
#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "work/jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace qir::jobs {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 16> FIELDS = {
    "id",            "prompt",     "job_type", "client_slug",  "status",         "priority",
    "requires_approval", "plan_json", "result_json", "response_text", "error_message", "created_at",
    "e2e",           "workspace_id", "workspace_name", "site_domain"};
constexpr std::size_t REQUIRED_FIELDS = 12;  // "id" to "created_at"; the rest may be missing

std::string type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case json::value_t::array: return "a sequence";
        case json::value_t::object: return "a map";
        default: return "a value";
    }
}

Result<std::string> read_text(const json& value) {
    if (!value.is_string()) return fail(fmt::format("invalid type: {}, expected a string", type_name(value)));
    return value.get<std::string>();
}

Result<std::int64_t> read_integer(const json& value, std::int64_t low, std::int64_t high, std::string_view expected) {
    std::optional<std::int64_t> number;
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
        number = static_cast<std::int64_t>(n);
    } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
    }
    if (!number) return fail(fmt::format("invalid type: {}, expected {}", type_name(value), expected));
    if (*number < low || *number > high) return fail(fmt::format("invalid value: integer `{}`, expected {}", *number, expected));
    return *number;
}

// One field's value into the record.
Result<void> read_field(QIRJob& job, std::size_t index, const json& value) {
    std::string* texts[] = {&job.id, &job.prompt, &job.job_type, &job.client_slug, &job.status};
    if (index < 5) {
        *texts[index] = TRY(read_text(value));
        return {};
    }
    switch (index) {
        case 5:
            job.priority = static_cast<std::int32_t>(
                TRY(read_integer(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32")));
            return {};
        case 6:
            if (!value.is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean", type_name(value)));
            job.requires_approval = value.get<bool>();
            return {};
        case 7:
        case 8: {
            auto& slot = index == 7 ? job.plan_json : job.result_json;
            if (value.is_null()) slot.reset();
            else slot = value;
            return {};
        }
        case 9: job.response_text = TRY(read_text(value)); return {};
        case 10: job.error_message = TRY(read_text(value)); return {};
        case 11: job.created_at = TRY(read_text(value)); return {};
        case 12: job.e2e = static_cast<std::uint8_t>(TRY(read_integer(value, 0, 255, "u8"))); return {};
        case 13: job.workspace_id = TRY(read_text(value)); return {};
        case 14: job.workspace_name = TRY(read_text(value)); return {};
        default: job.site_domain = TRY(read_text(value)); return {};
    }
}

// The job objects of a list: the elements of the top array.
bool is_listed_job(std::span<const json_strict::Level> open) { return open.size() == 2 && !open[0].object && open[1].object; }

// The claim object and the job under its "job".
bool is_claim_record(std::span<const json_strict::Level> open) {
    if (open.size() == 1) return open[0].object;
    return open.size() == 2 && open[0].object && open[0].key == "job" && open[1].object;
}

// A bare record at the top.
bool is_bare_record(std::span<const json_strict::Level> open) { return open.size() == 1 && open[0].object; }

Result<QIRJob> read_bare_job(std::string_view text) {
    auto doc = json_depth::parse(text);
    if (doc.is_discarded()) return fail(json_depth::within_limit(text) ? "expected a JSON value" : std::string(json_depth::TOO_DEEP));
    if (auto repeated = json_strict::repeated_member(text, is_bare_record)) return fail(fmt::format("duplicate field `{}`", *repeated));
    return read_job(doc);
}

}  // namespace

std::string_view source_name(JobSource source) {
    switch (source) {
        case JobSource::Phone: return "phone";
        case JobSource::PhoneLegacy: return "phone_legacy";
        case JobSource::Platform: return "platform";
        case JobSource::Refused: break;
    }
    return "refused";
}

bool is_deploy(const QIRJob& job) {
    return text::equal_ignoring_ascii_case(job.job_type, "deploy");
}

Result<QIRJob> read_job(const json& value) {
    QIRJob job;
    if (value.is_array()) {
        if (value.size() < REQUIRED_FIELDS || value.size() > FIELDS.size())
            return fail(fmt::format("invalid length {}, expected struct QIRJob with 16 elements", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) TRY_VOID(read_field(job, i, value[i]));
        return job;
    }
    if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected struct QIRJob", type_name(value)));
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        auto found = value.find(FIELDS[i]);
        if (found == value.end()) {
            if (i < REQUIRED_FIELDS) return fail(fmt::format("missing field `{}`", FIELDS[i]));
            continue;
        }
        TRY_VOID(read_field(job, i, *found));
    }
    return job;
}

Result<std::vector<QIRJob>> read_job_list(std::string_view text) {
    auto doc = json_depth::parse(text);
    if (doc.is_discarded()) return fail(json_depth::within_limit(text) ? "expected a JSON value" : std::string(json_depth::TOO_DEEP));
    if (!doc.is_array()) return fail(fmt::format("invalid type: {}, expected a sequence", type_name(doc)));
    if (auto repeated = json_strict::repeated_member(text, is_listed_job)) return fail(fmt::format("duplicate field `{}`", *repeated));
    std::vector<QIRJob> jobs;
    jobs.reserve(doc.size());
    for (const auto& item : doc) jobs.push_back(TRY(read_job(item)));
    return jobs;
}

Result<std::optional<QIRJob>> read_claim_response(std::string_view text) {
    auto doc = json_depth::parse(text);
    if (doc.is_discarded()) return fail(json_depth::within_limit(text) ? "expected a JSON value" : std::string(json_depth::TOO_DEEP));
    if (!doc.is_object()) return fail(fmt::format("invalid type: {}, expected struct ClaimResponse", type_name(doc)));
    if (auto repeated = json_strict::repeated_member(text, is_claim_record)) return fail(fmt::format("duplicate field `{}`", *repeated));
    auto job = doc.find("job");
    if (job == doc.end() || job->is_null()) return std::optional<QIRJob>{};
    return std::optional<QIRJob>{TRY(read_job(*job))};
}

Result<std::optional<QIRJob>> read_claimed(std::string_view body) {
    if (unicode::trim_white_space(body).empty()) return std::optional<QIRJob>{};
    if (auto bare = read_bare_job(body)) return std::optional<QIRJob>{std::move(*bare)};
    return read_claim_response(body);
}

std::string claim_url(const std::string& base) { return auth::request_url(base, "/api/qir/jobs/claim/"); }

std::string jobs_list_url(const std::string& base) { return auth::request_url(base, "/api/qir/jobs/"); }

std::optional<std::string> job_url(const std::string& base, std::string_view job_id) {
    auto segment = auth::path_segment(job_id);
    if (!segment) return std::nullopt;
    return auth::request_url(base, fmt::format("/api/qir/jobs/{}/", *segment));
}

std::optional<std::string> job_status_url(const std::string& base, std::string_view job_id) {
    auto url = job_url(base, job_id);
    if (!url) return std::nullopt;
    return *url + "status/";
}

nlohmann::ordered_json claim_body(const std::string& device_id) {
    return {{"device_id", device_id}, {"capabilities", nlohmann::ordered_json::array({"site_jobs"})}};
}

nlohmann::ordered_json status_body(std::string_view status, std::optional<std::string> response_text,
                                   std::optional<std::string> error_message) {
    nlohmann::ordered_json body{{"status", status}};
    if (response_text) body["response_text"] = std::move(*response_text);
    if (error_message) body["error_message"] = std::move(*error_message);
    return body;
}

nlohmann::ordered_json job_received_payload(const QIRJob& job) {
    nlohmann::ordered_json origin = nullptr;
    if (job.source) origin = source_name(*job.source);
    return {{"id", job.id},
            {"prompt", job.prompt},
            {"job_type", job.job_type},
            {"requires_approval", job.requires_approval},
            {"client_slug", job.client_slug},
            {"created_at", job.created_at},
            {"origin", std::move(origin)},
            {"site_domain", job.site_domain}};
}

nlohmann::ordered_json job_progress_payload(std::string_view job_id, std::string_view status, std::string_view text) {
    return {{"id", job_id}, {"status", status}, {"response_text", text}};
}

nlohmann::ordered_json job_completed_payload(std::string_view job_id, std::string_view reply) {
    return {{"id", job_id}, {"response_text", reply}};
}

nlohmann::ordered_json job_failed_payload(std::string_view job_id, std::string_view error) {
    return {{"id", job_id}, {"error_message", error}};
}

}  // namespace qir::jobs
