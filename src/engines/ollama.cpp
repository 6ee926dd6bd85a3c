#include "engines/ollama.hpp"

#include "core/child_run.hpp"
#include "core/json_depth.hpp"
#include "core/unicode.hpp"
#include "engines/http_stream.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>

namespace qir::ollama {
namespace {

constexpr std::array<std::string_view, 3> PROGRAM_LOCATIONS{"/usr/local/bin/ollama", "/usr/bin/ollama", "/opt/homebrew/bin/ollama"};

struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

// The body is never needed: any reply at all is the answer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::string find_binary() {
    for (std::string_view location : PROGRAM_LOCATIONS) {
        std::error_code ec;
        if (std::filesystem::exists(location, ec)) return std::string(location);
    }
    return "ollama";
}

bool is_installed() {
    if (find_binary() != "ollama") return true;
    auto which = child_run::run("which", {"ollama"});
    return which.started && which.exit_status == 0;
}

bool is_running() {
    std::string url(BASE_URL);
    url += "/api/tags";
    return answers(url, REACH_LIMIT);
}

bool answers(const std::string& url, std::chrono::milliseconds limit) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) return false;
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");  // the loopback server, never a proxy
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(handle.get()) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status > 0;
}

Result<std::string> read_generate_response(std::string_view body) {
    if (!json_depth::within_limit(body)) return fail(std::string(json_depth::TOO_DEEP));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    if (!value.is_object()) return fail("invalid type: expected a JSON object");
    auto done = value.find("done");
    if (done == value.end()) return fail("missing field `done`");
    if (!done->is_boolean()) return fail("invalid type for field `done`: expected a boolean");
    auto response = value.find("response");
    if (response == value.end() || response->is_null()) return std::string();
    if (!response->is_string()) return fail("invalid type for field `response`: expected a string");
    return response->get<std::string>();
}

Result<std::string> generate(const std::string& model, const std::string& prompt, std::stop_token stop) {
    return generate_at(std::string(BASE_URL), model, prompt, stop);
}

Result<std::string> generate_at(const std::string& base_url, const std::string& model, const std::string& prompt,
                                std::stop_token stop) {
    http_stream::Request request;
    request.url = base_url + "/api/generate";
    request.headers = {"Content-Type: application/json"};
    request.body = nlohmann::json{{"model", model}, {"prompt", prompt}, {"stream", false}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.idle_limit = GENERATE_LIMIT;
    request.total_limit = GENERATE_LIMIT;
    std::string body;
    auto sent = http_stream::post(request, stop, [&](std::string_view chunk) {
        body.append(chunk);
        return true;
    });
    if (!sent) return fail(fmt::format("Ollama request failed: {}", sent.error().message));
    // Any reply is read as a generation reply, whatever its status.
    if (sent->status < 200 || sent->status > 299) body = std::move(sent->error_body);
    auto text = read_generate_response(body);
    if (!text) return fail(fmt::format("Failed to parse Ollama response: {}", text.error()));
    return std::string(unicode::trim_white_space(*text));
}

}  // namespace qir::ollama
