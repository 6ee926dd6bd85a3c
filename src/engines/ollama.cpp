#include "engines/ollama.hpp"

#include "engines/child_run.hpp"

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

bool is_running() { return answers(std::string(BASE_URL) + "/api/tags", REACH_LIMIT); }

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

}  // namespace qir::ollama
