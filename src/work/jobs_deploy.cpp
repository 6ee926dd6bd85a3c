// Deploy jobs: the config id the job names, the request to the local deploy service and the
// following of that deploy to its end, and the deployer settings the interface shows.
#include "account/auth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "mcp/mcp.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/keystore.hpp"
#include "work/jobs.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>

namespace qir::jobs {
namespace {

namespace http = shell::http_exchange;
using Ordered = nlohmann::ordered_json;

constexpr const char* DEPLOYER_URL_ENTRY = "deployer.url";
constexpr const char* DEPLOYER_TOKEN_ENTRY = "deployer.token";
constexpr const char* API_KEY_ENTRY = "admin.api_key";
constexpr const char* API_KEY_VARIABLE = "FASTAPI_API_KEY";

constexpr const char* UNREADABLE_PLAN_ID = "The job's plan names an unreadable config id: {}";
constexpr const char* PLAN_AND_TEXT_DIFFER = "The job's plan targets config {} but its text says config {}. Not deploying either: queue it again.";
constexpr const char* NO_CONFIG_ID = "Could not tell which site to deploy. Include a config id — e.g. \"deploy config 12\". Received: {}";
constexpr const char* ADDRESS_NOT_SAFE =
    "Not run: the deploy service address {} is neither https nor on this computer, so QIR did not send it your deploy token.";
constexpr const char* UNREACHABLE = "Could not reach the deploy service at {}: {}";
constexpr const char* REJECTED = "Deploy request rejected (HTTP {}): {}";
constexpr const char* UNREADABLE_JSON = "Deploy service returned unreadable JSON: {} — {}";
constexpr const char* NO_JOB_ID = "Deploy service returned no job_id: {}";
constexpr const char* UNUSABLE_JOB_ID = "Deploy service returned a job_id QIR cannot use in an address: {}";
constexpr const char* TIMED_OUT = "Deploy {} did not finish within 30 minutes. Last output:\n{}";
constexpr const char* CANCELLED = "Deploy cancelled. The runner may still be finishing deploy {} server-side.\n\n{}";
constexpr const char* POLL_UNREACHABLE = "Could not reach the deploy service for {}: {}";
constexpr const char* CONTACT_LOST = "Lost contact with the deploy service (HTTP {}). Deploy {} may still be running.\n{}";
constexpr const char* FINISHED = "Deploy finished for config {}.\n\n{}";
constexpr const char* FAILED = "Deploy failed for config {}.\n\n{}";

constexpr std::size_t TAIL_LINES = 40;
constexpr std::size_t TAIL_CHARS = 4000;
constexpr std::size_t LOST_BODY_CHARS = 300;

const std::set<std::string, std::less<>> SUCCEEDED = {"SUCCESS", "SUCCEEDED"};
const std::set<std::string, std::less<>> FAILED_STATES = {"ERROR", "FAILED", "FAILURE", "REVOKED"};

bool blank(const std::optional<std::string>& text) { return !text || unicode::trim_white_space(*text).empty(); }

std::string address_without_trailing_slashes(std::string text) {
    while (text.ends_with('/')) text.pop_back();
    return text;
}

std::string ascii_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The first present of the vault's address, "deployer_url" and "fastapi_url".
std::optional<std::string> configured_address(shell::App& app) {
    if (auto kept = keystore::get_secret(DEPLOYER_URL_ENTRY)) return kept;
    if (auto setting = store_string(app, "deployer_url")) return setting;
    return store_string(app, "fastapi_url");
}

// The token lives in the vault only: start-up moves a copy left in the settings file there.
std::optional<std::string> deployer_token() {
    auto token = keystore::get_secret(DEPLOYER_TOKEN_ENTRY);
    if (blank(token)) return std::nullopt;
    return token;
}

std::optional<std::string> api_key() {
    if (auto kept = keystore::get_secret(API_KEY_ENTRY); kept && !kept->empty()) return kept;
    if (const char* value = std::getenv(API_KEY_VARIABLE); value && *value) return std::string(value);
    return std::nullopt;
}

struct Deployer {
    std::string address;
    std::string authorization;
    std::optional<std::string> api_key;

    http::Request request(std::string method, std::string path, std::chrono::seconds limit) const {
        http::Request request;
        request.method = std::move(method);
        request.url = address + path;
        request.headers = {{"Authorization", authorization}};
        if (api_key) request.headers.emplace_back("X-API-Key", *api_key);
        request.time_limit = limit;
        // The token and key go to this address only.
        request.follow_redirects = false;
        return request;
    }
};

// The platform says the job was cancelled while the deploy runs; any failure says nothing.
bool cancelled_on_platform(shell::App& app, const QIRJob& job) {
    auto token = access_token(app);
    if (!token) return false;
    auto base = api_base_url(app);
    if (!base) return false;
    auto url = job_url(*base, job.id);
    if (!url) return false;
    http::Request request;
    request.url = *url;
    request.headers = {{"Authorization", fmt::format("Bearer {}", *token)}, {"X-Client-Type", "qir-desktop"}};
    request.time_limit = JOB_REQUEST_LIMIT;
    request.follow_redirects = false;
    auto reply = http::send(request);
    if (!reply || !reply->success()) return false;
    auto doc = nlohmann::json::parse(reply->body, nullptr, false);
    if (!doc.is_object()) return false;
    auto status = doc.find("status");
    return status != doc.end() && *status == "cancelled";
}

Result<std::string> follow_deploy(shell::App& app, const QIRJob& job, const Deployer& deployer, const std::string& deploy_id,
                                  std::int64_t config_id) {
    const std::string path = "/deploy/" + *auth::path_segment(deploy_id);
    const auto queued = rt::clock().steady_now();
    const auto deadline = queued + DEPLOY_DEADLINE;
    std::string last_output;
    unsigned failures = 0;
    auto last_report = queued;
    for (;;) {
        if (rt::clock().steady_now() >= deadline) return fail(fmt::format(TIMED_OUT, deploy_id, last_output));
        rt::sleep_for(DEPLOY_POLL_PERIOD);
        if (cancelled_on_platform(app, job)) return fail(fmt::format(CANCELLED, deploy_id, log_tail(last_output)));

        auto reply = http::send(deployer.request("GET", path, DEPLOY_POLL_LIMIT));
        if (!reply) {
            log::debug(LOG_TARGET, "[jobs] Deploy poll failed (retrying): {}", reply.error());
            if (++failures >= DEPLOY_UNREACHABLE_LIMIT) return fail(fmt::format(POLL_UNREACHABLE, deploy_id, reply.error()));
            continue;
        }
        if (!reply->success()) {
            if (++failures >= DEPLOY_REJECTED_LIMIT)
                return fail(fmt::format(CONTACT_LOST, reply->status, deploy_id, unicode::first_chars(http::body_text(*reply), LOST_BODY_CHARS)));
            continue;
        }
        failures = 0;
        auto doc = nlohmann::json::parse(reply->body, nullptr, false);
        std::string status, log_text;
        if (doc.is_object()) {
            if (auto found = doc.find("status"); found != doc.end() && found->is_string()) status = ascii_upper(found->get<std::string>());
            if (auto found = doc.find("log_tail"); found != doc.end() && found->is_string()) log_text = found->get<std::string>();
        }
        if (!log_text.empty() && log_text != last_output) {
            last_output = std::move(log_text);
            if (rt::clock().steady_now() - last_report >= DEPLOY_LOG_REPORT_GAP) {
                report_progress(app, job, log_tail(last_output));
                last_report = rt::clock().steady_now();
            }
        }
        if (SUCCEEDED.contains(status)) return fmt::format(FINISHED, config_id, log_tail(last_output));
        if (FAILED_STATES.contains(status)) return fail(fmt::format(FAILED, config_id, log_tail(last_output)));
    }
}

}  // namespace

std::optional<std::int64_t> config_id_from_text(std::string_view text) {
    std::string lower = qir::text::ascii_lower(unicode::trim_white_space(text));
    constexpr std::string_view WORD = "config";
    std::optional<std::int64_t> found;
    for (std::size_t at = lower.find(WORD); at != std::string::npos; at = lower.find(WORD, at + 1)) {
        if (at > 0 && is_ascii_alnum(lower[at - 1])) continue;
        std::size_t pos = at + WORD.size();
        if (lower.compare(pos, 3, "_id") == 0 || lower.compare(pos, 3, " id") == 0) pos += 3;
        while (pos < lower.size() && (lower[pos] == ' ' || lower[pos] == '#' || lower[pos] == ':' || lower[pos] == '=')) ++pos;
        std::int64_t value = 0;
        bool digits = false, overflow = false;
        for (; pos < lower.size() && std::isdigit(static_cast<unsigned char>(lower[pos])); ++pos) {
            digits = true;
            const int digit = lower[pos] - '0';
            if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) overflow = true;
            else value = value * 10 + digit;
        }
        if (!digits || overflow || value == 0) continue;
        if (found && *found != value) return std::nullopt;
        found = value;
    }
    return found;
}

Result<std::int64_t> deploy_config_id(const QIRJob& job) {
    std::optional<std::int64_t> plan_id;
    if (job.plan_json && job.plan_json->is_object()) {
        if (auto given = job.plan_json->find("config_id"); given != job.plan_json->end() && !given->is_null()) {
            // nlohmann counts an unsigned number as an integer too: the unsigned form goes first.
            if (given->is_number_unsigned()) {
                if (given->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                    return fail(fmt::format(UNREADABLE_PLAN_ID, given->dump()));
                plan_id = static_cast<std::int64_t>(given->get<std::uint64_t>());
            } else if (given->is_number_integer()) {
                plan_id = given->get<std::int64_t>();
            } else {
                return fail(fmt::format(UNREADABLE_PLAN_ID, given->dump()));
            }
        }
    }
    auto text_id = config_id_from_text(job.prompt);
    if (plan_id) {
        if (text_id && *text_id != *plan_id) return fail(fmt::format(PLAN_AND_TEXT_DIFFER, *plan_id, *text_id));
        return *plan_id;
    }
    if (text_id) return *text_id;
    return fail(fmt::format(NO_CONFIG_ID, job.prompt));
}

std::string log_tail(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0;;) {
        auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    const std::size_t first = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) tail += '\n';
        tail += lines[i];
    }
    const std::size_t chars = unicode::char_count(tail);
    if (chars <= TAIL_CHARS) return tail;
    std::size_t skip = chars - TAIL_CHARS, at = 0;
    while (skip > 0 && at < tail.size()) {
        (void)unicode::next_code_point(tail, at);  // only to step past one character
        --skip;
    }
    return "…" + tail.substr(at);
}

Result<std::string> run_deploy(shell::App& app, const QIRJob& job) {
    Deployer deployer;
    deployer.address = address_without_trailing_slashes(security_settings::current_deployer_url(app));
    auto token = deployer_token();
    if (!token) return fail(DEPLOY_NOT_CONFIGURED);
    if (!mcp::is_https_or_loopback(deployer.address)) return fail(fmt::format(ADDRESS_NOT_SAFE, deployer.address));
    deployer.authorization = token->starts_with("Bearer ") || token->starts_with("Token ") ? *token : fmt::format("Bearer {}", *token);
    deployer.api_key = api_key();
    const std::int64_t config_id = TRY(deploy_config_id(job));

    report_progress(app, job, fmt::format("Requesting deploy of config {}…", config_id));
    auto request = deployer.request("POST", "/deploy", DEPLOY_REQUEST_LIMIT);
    request.json_body = nlohmann::json{{"config_id", config_id}}.dump();
    auto reply = http::send(request);
    if (!reply) return fail(fmt::format(UNREACHABLE, deployer.address, reply.error()));
    const std::string body = http::body_text(*reply);
    if (!reply->success()) return fail(fmt::format(REJECTED, reply->status, body));
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format(UNREADABLE_JSON, e.what(), body));
    }
    auto job_id = doc.is_object() ? doc.find("job_id") : doc.end();
    if (!doc.is_object() || job_id == doc.end() || !job_id->is_string()) return fail(fmt::format(NO_JOB_ID, body));
    const std::string deploy_id = job_id->get<std::string>();
    // The id becomes one segment of the poll's path: one that cannot be written as one is refused.
    if (!auth::path_segment(deploy_id)) return fail(fmt::format(UNUSABLE_JOB_ID, body));

    log::info(LOG_TARGET, "[jobs] Deploy {} queued for config {}", deploy_id, config_id);
    report_progress(app, job, fmt::format("Deploy {} queued. Waiting for the runner…", deploy_id));
    return follow_deploy(app, job, deployer, deploy_id, config_id);
}

Ordered deployer_config(shell::App& app) {
    auto address = configured_address(app);
    return {{"url", blank(address) ? std::string() : *address}, {"has_token", deployer_token().has_value()}};
}

}  // namespace qir::jobs
