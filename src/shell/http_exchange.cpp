#include "shell/http_exchange.hpp"

#include "core/unicode.hpp"
#include "core/url.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qir::shell::http_exchange {
namespace {

struct CurlFree {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct MimeFree {
    void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};
struct MultiFree {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

constexpr long CONNECT_TIMEOUT_MS = 30'000;
// The longest a wait for several exchanges sleeps before it looks at their limits again.
constexpr int MULTI_POLL_MS = 1000;
const std::string NO_BODY;

// One resolved address with its port, as libcurl hands it to the socket it opens.
struct Peer {
    sockaddr_storage address{};
    socklen_t length = 0;
    bool operator==(const Peer& other) const { return length == other.length && std::memcmp(&address, &other.address, length) == 0; }
};

struct Transfer {
    std::string body;
    rt::SteadyTime deadline;
    bool clock_ran_out = false;
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
    bool cut = false;
    // The redirect rule of public_redirects_only: the addresses the request began at, and the
    // first address a redirect was refused at.
    CURL* handle = nullptr;
    std::vector<Peer> first_peers;
    std::optional<std::string> refused;
};

std::string address_text(const sockaddr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = address.sa_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                                                   : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    if ((address.sa_family != AF_INET && address.sa_family != AF_INET6) || !::inet_ntop(address.sa_family, raw, text, sizeof text))
        return "of an unknown family";
    return text;
}

// Every socket of an exchange is opened here, once its address is resolved and before anything
// is sent: a redirect's hop to a local or private address elsewhere gets no socket.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* target) {
    auto* transfer = static_cast<Transfer*>(user);
    Peer peer;
    peer.length = std::min<socklen_t>(target->addrlen, sizeof peer.address);
    std::memcpy(&peer.address, &target->addr, peer.length);
    long hops = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_REDIRECT_COUNT, &hops);
    if (hops == 0) {
        transfer->first_peers.push_back(peer);
    } else if (url::is_non_public_address(target->addr) && std::ranges::find(transfer->first_peers, peer) == transfer->first_peers.end()) {
        if (!transfer->refused) transfer->refused = address_text(target->addr);
        return CURL_SOCKET_BAD;
    }
    return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > transfer->body_limit) {
        transfer->body.append(data, transfer->body_limit - transfer->body.size());
        transfer->cut = true;
        return 0;  // ends the transfer: the rest is not wanted
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// libcurl calls this often while data flows and about once a second while it waits, which is
// when a limit on an injected clock is noticed.
int watch_clock(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (rt::clock().steady_now() < transfer->deadline) return 0;
    transfer->clock_ran_out = true;
    return 1;
}

// Loopback addresses are never reached through a proxy; the user's own exceptions still apply.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"})
        if (const char* value = std::getenv(name); value && *value) return std::string(value) + "," + list;
    return list;
}

std::string timed_out(rt::Duration limit) { return fmt::format("operation timed out after {} ms", limit.count()); }

void init_once() {
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request made ready for libcurl: its client, headers and form, and the transfer that
// its callbacks fill. It must not move once prepared (libcurl holds its addresses).
class Exchange {
public:
    explicit Exchange(const Request& request) : m_request(request) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The deadline on the process clock is `start` plus the request's time limit.
    Result<void> prepare(rt::SteadyTime start) {
        m_handle.reset(curl_easy_init());
        if (!m_handle) return fail("could not create an HTTP client");
        CURL* h = m_handle.get();
        const Request& request = m_request;

        auto add_header = [&](const std::string& line) { m_headers.reset(curl_slist_append(m_headers.release(), line.c_str())); };
        for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
        // A caller that names its own Content-Type keeps its header order.
        const bool typed = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
            return header.first.size() == 12 && strncasecmp(header.first.c_str(), "Content-Type", 12) == 0;
        });
        if (request.json_body && !typed) add_header("Content-Type: application/json");
        // libcurl would otherwise announce a large body and wait a second for "100 Continue".
        add_header("Expect:");

        m_transfer.deadline = start + request.time_limit;
        m_transfer.body_limit = request.body_limit;
        m_transfer.handle = h;
        m_proxy_exceptions = no_proxy_list();

        curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
        const std::string& body = request.json_body ? *request.json_body : NO_BODY;
        if (!request.form.empty()) {
            m_form.reset(curl_mime_init(h));
            if (!m_form) return fail("could not create an HTTP form");
            for (const auto& part : request.form) {
                curl_mimepart* added = curl_mime_addpart(m_form.get());
                if (!added || curl_mime_name(added, part.name.c_str()) != CURLE_OK ||
                    curl_mime_data(added, part.data.data(), part.data.size()) != CURLE_OK ||
                    (part.filename && curl_mime_filename(added, part.filename->c_str()) != CURLE_OK) ||
                    (part.content_type && curl_mime_type(added, part.content_type->c_str()) != CURLE_OK))
                    return fail("could not build the HTTP form");
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, m_form.get());
            if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        } else if (request.method == "GET" && !request.json_body) {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_headers.get());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // A redirect elsewhere never carries the Authorization header (libcurl drops it when the
        // host, port or scheme changes).
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_NOPROXY, m_proxy_exceptions.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(CONNECT_TIMEOUT_MS, static_cast<long>(request.time_limit.count())));
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_clock);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &m_transfer);
        if (request.public_redirects_only) {
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &m_transfer);
        }
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &m_transfer);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_error);
        return {};
    }

    CURL* handle() const { return m_handle.get(); }
    bool ran_out(rt::SteadyTime now) const { return now >= m_transfer.deadline; }
    Error timed_out_failure() const { return fail(timed_out(m_request.time_limit)); }

    // What the transfer that ended with `rc` gives.
    Result<Response> outcome(CURLcode rc) {
        if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && m_transfer.clock_ran_out)) return timed_out_failure();
        if (rc != CURLE_OK && m_transfer.refused) return fail(fmt::format(fmt::runtime(LOCAL_REDIRECT_REFUSED), *m_transfer.refused));
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && m_transfer.cut))
            return fail(m_error[0] ? std::string(m_error) : std::string(curl_easy_strerror(rc)));
        Response response;
        curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(m_transfer.body);
        response.cut = m_transfer.cut;
        return response;
    }

private:
    const Request& m_request;
    std::unique_ptr<CURL, CurlFree> m_handle;
    std::unique_ptr<curl_slist, SlistFree> m_headers;
    std::unique_ptr<curl_mime, MimeFree> m_form;
    Transfer m_transfer;
    char m_error[CURL_ERROR_SIZE] = {};
    std::string m_proxy_exceptions;
};

}  // namespace

Result<Response> send(const Request& request) {
    init_once();
    Exchange exchange(request);
    TRY_VOID(exchange.prepare(rt::clock().steady_now()));
    return exchange.outcome(curl_easy_perform(exchange.handle()));
}

std::vector<Result<Response>> send_all(std::span<const Request> requests, std::size_t at_once) {
    init_once();
    std::vector<Result<Response>> out(requests.size(), Result<Response>(fail("not sent")));
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) {
        for (auto& each : out) each = fail("could not create an HTTP client");
        return out;
    }
    const rt::SteadyTime start = rt::clock().steady_now();
    std::vector<std::unique_ptr<Exchange>> open(requests.size());
    std::size_t next = 0, running = 0;
    auto close = [&](std::size_t i, Result<Response> outcome) {
        curl_multi_remove_handle(multi.get(), open[i]->handle());
        open[i].reset();
        out[i] = std::move(outcome);
        --running;
    };
    auto start_more = [&] {
        for (; running < std::max<std::size_t>(at_once, 1) && next < requests.size(); ++next) {
            auto exchange = std::make_unique<Exchange>(requests[next]);
            if (auto ready = exchange->prepare(start); !ready) {
                out[next] = fail(ready.error());
                continue;
            }
            curl_easy_setopt(exchange->handle(), CURLOPT_PRIVATE, reinterpret_cast<void*>(next));
            if (curl_multi_add_handle(multi.get(), exchange->handle()) != CURLM_OK) {
                out[next] = fail("could not start the HTTP exchange");
                continue;
            }
            open[next] = std::move(exchange);
            ++running;
        }
    };
    const int wake = rt::clock_wake_descriptor();
    start_more();
    while (running > 0) {
        int active = 0;
        curl_multi_perform(multi.get(), &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* index = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &index);
            auto i = reinterpret_cast<std::size_t>(index);
            close(i, open[i]->outcome(message->data.result));
        }
        // libcurl looks at the process clock only when it calls back; a transfer that waits
        // on a silent peer is ended here once its limit has passed.
        const rt::SteadyTime now = rt::clock().steady_now();
        for (std::size_t i = 0; i < open.size(); ++i)
            if (open[i] && open[i]->ran_out(now)) close(i, open[i]->timed_out_failure());
        start_more();
        if (running == 0) break;
        curl_waitfd moved{wake, CURL_WAIT_POLLIN, 0};
        const unsigned extra = wake >= 0 ? 1 : 0;
        curl_multi_poll(multi.get(), extra ? &moved : nullptr, extra, MULTI_POLL_MS, nullptr);
        if (moved.revents != 0) rt::clear_wake_descriptor(wake);
    }
    return out;
}

std::string_view reason_phrase(long status) {
    // HTTP's own phrases (RFC 9110), then those other RFCs registered; codes marked unused there
    // (306, 418) have none.
    static constexpr std::pair<long, std::string_view> REASONS[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {423, "Locked"},
        {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : REASONS)
        if (code == status) return reason;
    return {};
}

std::string status_text(long status) {
    const auto phrase = reason_phrase(status);
    return phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
}

std::string status_text_or_unknown(long status) {
    const auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string body_text(const Response& response) { return unicode::lossy_utf8(response.body); }

}  // namespace qir::shell::http_exchange
