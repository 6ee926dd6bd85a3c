#include "engines/hosted/http_stream.hpp"

#include "core/url.hpp"
#include "protection/security_settings.hpp"
#include "rt/runtime.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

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
struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// How long one wait for the network lasts at most, as curl_easy_perform's own: libcurl's
// timers and the progress callback's look at the stop token come at least this often.
constexpr int WAIT_MS = 1000;

enum class Limit { None, Connect, Idle, Total };

struct Transfer {
    CURL* handle = nullptr;
    std::stop_token stop;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    long status = 0;
    std::string error_body;
    bool ended_by_handler = false;
    // On the process clock.
    rt::Duration idle_limit{};
    rt::SteadyTime connect_deadline = rt::SteadyTime::max();
    rt::SteadyTime deadline = rt::SteadyTime::max();
    rt::SteadyTime last_activity{};
    bool idle_counts = true;  // false until the reply arrived, for an idle limit that waits for it
    bool replied = false;
    Limit ran_out = Limit::None;
};

void note_activity(Transfer& transfer) { transfer.last_activity = rt::clock().steady_now(); }

std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!transfer->replied) {
        transfer->replied = true;
        transfer->idle_counts = true;
    }
    note_activity(*transfer);
    return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    note_activity(*transfer);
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

// libcurl calls this often while data flows and about once a second while it waits, which is
// when a stop or a limit on the process clock is noticed.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->stop.stop_requested()) return 1;
    rt::SteadyTime now = rt::clock().steady_now();
    if (now >= transfer->deadline) {
        transfer->ran_out = Limit::Total;
        return 1;
    }
    if (now >= transfer->connect_deadline) {
        curl_off_t connected = 0;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0) {
            transfer->ran_out = Limit::Connect;
            return 1;
        }
    }
    if (transfer->idle_limit > rt::Duration::zero() && transfer->idle_counts && now - transfer->last_activity >= transfer->idle_limit) {
        transfer->ran_out = Limit::Idle;
        return 1;
    }
    return 0;
}

bool loopback_url(const std::string& address) {
    auto parts = url::parse(address, url::Schemes::Fetchable);
    return parts && parts->host && security_settings::is_loopback_host(*parts->host);
}

enum class Method { Post, Get };

// The transfer to its end: curl_easy_perform's own loop, with the caller's hook before each
// wait for the network.
CURLcode run_transfer(CURL* handle, const std::function<void()>& before_wait) {
    std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
    if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLMcode step = CURLM_OK;
    for (int running = 1; running && step == CURLM_OK;) {
        step = curl_multi_perform(multi.get(), &running);
        if (before_wait) before_wait();
        if (running && step == CURLM_OK) step = curl_multi_poll(multi.get(), nullptr, 0, WAIT_MS, nullptr);
    }
    CURLcode code = step == CURLM_OK ? CURLE_OK : step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) code = message->data.result;
    curl_multi_remove_handle(multi.get(), handle);
    return code;
}

std::expected<Response, Failure> perform(Method method, const Request& request, std::stop_token stop,
                                         const std::function<bool(std::string_view)>& on_chunk) {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (stop.stop_requested()) return std::unexpected(Failure{true, false, false, "stopped before it was sent"});

    std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
    if (!handle) return std::unexpected(Failure{false, false, false, "could not start an HTTP transfer"});
    curl_slist* list = nullptr;
    for (const std::string& header : request.headers) {
        curl_slist* head = curl_slist_append(list, header.c_str());
        if (!head) {
            curl_slist_free_all(list);
            return std::unexpected(Failure{false, false, false, "could not build the request headers"});
        }
        list = head;
    }
    std::unique_ptr<curl_slist, SlistCleanup> headers(list);

    // libcurl would otherwise announce a large body (a chat with images) and wait a second for
    // "100 Continue".
    curl_slist* no_expect = curl_slist_append(headers.get(), "Expect:");
    if (!no_expect) return std::unexpected(Failure{false, false, false, "could not build the request headers"});
    (void)headers.release();  // the list lives on as the head of the longer one
    headers.reset(no_expect);

    Transfer transfer;
    transfer.handle = handle.get();
    transfer.stop = stop;
    transfer.on_chunk = &on_chunk;
    transfer.idle_limit = request.idle_limit;
    transfer.idle_counts = !request.idle_after_reply;
    note_activity(transfer);
    if (request.total_limit > std::chrono::seconds::zero()) transfer.deadline = transfer.last_activity + request.total_limit;
    if (request.connect_limit > std::chrono::seconds::zero())
        transfer.connect_deadline = transfer.last_activity + request.connect_limit;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (method == Method::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // The client's own total limit stays as a backstop; the idle limit is the clock's alone,
    // since libcurl's low-speed rule would also count the wait for the reply.
    if (request.total_limit > std::chrono::seconds::zero())
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.total_limit.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // A loopback server is never reached through a proxy; other hosts keep the user's proxy set-up.
    if (loopback_url(request.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    CURLcode code = run_transfer(h, request.before_wait);
    if (transfer.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return std::unexpected(Failure{true, false, transfer.replied, "stopped"});
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.ran_out == Limit::Idle)
        return std::unexpected(Failure{false, true, transfer.replied,
                                       fmt::format("no data arrived for {} seconds", request.idle_limit.count())});
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.ran_out == Limit::Connect)
        return std::unexpected(Failure{false, false, false,
                                       fmt::format("no connection to the server after {} seconds", request.connect_limit.count())});
    if (code == CURLE_OPERATION_TIMEDOUT || (code == CURLE_ABORTED_BY_CALLBACK && transfer.ran_out == Limit::Total))
        return std::unexpected(Failure{false, false, transfer.replied,
                                       fmt::format("operation timed out after {} seconds", request.total_limit.count())});
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.ended_by_handler))
        return std::unexpected(Failure{false, false, transfer.replied, curl_easy_strerror(code)});
    return Response{transfer.status, std::move(transfer.error_body)};
}

}  // namespace

std::expected<Response, Failure> post(const Request& request, std::stop_token stop, const std::function<bool(std::string_view)>& on_chunk) {
    return perform(Method::Post, request, std::move(stop), on_chunk);
}

std::expected<Response, Failure> get(const Request& request, std::stop_token stop, const std::function<bool(std::string_view)>& on_chunk) {
    return perform(Method::Get, request, std::move(stop), on_chunk);
}

}  // namespace qir::http_stream
