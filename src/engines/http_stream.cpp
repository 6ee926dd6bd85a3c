#include "engines/http_stream.hpp"

#include "protection/security_settings.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace qir::http_stream {
namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Transfer {
    CURL* handle = nullptr;
    std::stop_token stop;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    long status = 0;
    std::string error_body;
    bool ended_by_handler = false;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (transfer->status == 0) curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->status);
    if (transfer->status < 200 || transfer->status > 299) {
        std::size_t room = ERROR_BODY_MAX - std::min(ERROR_BODY_MAX, transfer->error_body.size());
        transfer->error_body.append(data, std::min(room, bytes));
        return bytes;
    }
    if ((*transfer->on_chunk)(std::string_view(data, bytes))) return bytes;
    transfer->ended_by_handler = true;
    return 0;  // libcurl ends the transfer with a write error
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->stop.stop_requested() ? 1 : 0;
}

bool loopback_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
    bool loopback = security_settings::is_loopback_host(host);
    curl_free(host);
    return loopback;
}

}  // namespace

std::expected<Response, Failure> post(const Request& request, std::stop_token stop, const std::function<bool(std::string_view)>& on_chunk) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (stop.stop_requested()) return std::unexpected(Failure{true, "stopped before it was sent"});

    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) return std::unexpected(Failure{false, "could not start an HTTP transfer"});
    curl_slist* list = nullptr;
    for (const std::string& header : request.headers) {
        curl_slist* head = curl_slist_append(list, header.c_str());
        if (!head) {
            curl_slist_free_all(list);
            return std::unexpected(Failure{false, "could not build the request headers"});
        }
        list = head;
    }
    std::unique_ptr<curl_slist, SlistCleanup> headers(list);

    Transfer transfer;
    transfer.handle = handle.get();
    transfer.stop = stop;
    transfer.on_chunk = &on_chunk;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.total_limit.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle_limit.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // A loopback server is never reached through a proxy; other hosts keep the user's proxy set-up.
    if (loopback_url(request.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    CURLcode code = curl_easy_perform(h);
    if (transfer.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return std::unexpected(Failure{true, "stopped"});
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.ended_by_handler))
        return std::unexpected(Failure{false, curl_easy_strerror(code)});
    return Response{transfer.status, std::move(transfer.error_body)};
}

}  // namespace qir::http_stream
