#include "mcp/mcp_http.hpp"

#include "core/url.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "shell/http_exchange.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace qir::mcp {

using nlohmann::json;

namespace {


struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiFree {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header values made only of visible ASCII and tabs; anything else counts as absent.
std::optional<std::string> plain_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    return std::string(value);
}

// One exchange without following redirects.
struct Transfer {
    const HttpExchange* exchange = nullptr;
    const HttpClient* client = nullptr;
    std::string url;
    CURL* easy = nullptr;
    long status = 0;
    bool headers_done = false;
    bool redirecting = false;
    std::optional<std::string> location;
    std::string content_type;
    std::optional<std::string> session_id;
    std::string body;
    bool too_large = false;
    bool sink_done = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* t = static_cast<Transfer*>(raw);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->content_type.clear();
        t->session_id.reset();
        t->location.reset();
        return size * count;
    }
    if (line.empty()) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return size * count;
        t->status = status;
        t->headers_done = true;
        if (status >= 300 && status < 400 && t->location) {
            t->redirecting = true;  // decided by the caller once the exchange ends
            return size * count;
        }
        if (t->exchange->on_headers) t->exchange->on_headers(status, t->content_type);
        return size * count;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name = qir::text::ascii_lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-type") t->content_type = plain_header_value(value).value_or("");
    else if (name == "mcp-session-id") t->session_id = plain_header_value(value);
    else if (name == "location") t->location = std::string(value);
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* raw) {
    auto* t = static_cast<Transfer*>(raw);
    std::size_t bytes = size * count;
    if (t->redirecting) return bytes;
    if (t->exchange->sink && t->status >= 200 && t->status < 300) {
        if (!t->exchange->sink(std::string_view(data, bytes))) {
            t->sink_done = true;
            return 0;
        }
        return bytes;
    }
    if (t->body.size() + bytes > MAX_MESSAGE_BYTES) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, bytes);
    return bytes;
}

std::expected<Transfer, HttpFailure> perform_once(const HttpClient& client, const HttpExchange& exchange, const std::string& method,
                                                  const std::string& url, const std::optional<std::string>& body, const Deadline& deadline) {
    global_init();
    Transfer t;
    t.exchange = &exchange;
    t.client = &client;
    t.url = url;
    std::unique_ptr<CURL, CurlFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(HttpFailure{HttpFailure::Kind::Other, false, "could not create an HTTP handle"});
    t.easy = easy.get();
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
    for (const auto& [name, value] : client.default_headers) add_header(name + ": " + value);
    for (const auto& [name, value] : exchange.headers) add_header(name + ": " + value);
    if (body) add_header("Content-Type: application/json");
    add_header("Expect:");  // no 100-continue round trip for small JSON bodies

    char error[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) return std::unexpected(HttpFailure{HttpFailure::Kind::Other, false, "could not create an HTTP handle"});
    curl_multi_add_handle(multi.get(), h);
    int running = 1;
    std::optional<HttpFailure::Kind> ended_by;
    while (true) {
        curl_multi_perform(multi.get(), &running);
        if (!running) break;
        curl_waitfd wake{deadline.wake_fd(), CURL_WAIT_POLLIN, 0};
        const int limit = deadline.poll_limit();
        const unsigned extra = wake.fd >= 0 ? 1 : 0;
        curl_multi_poll(multi.get(), extra ? &wake : nullptr, extra, limit < 0 ? 1000 : std::min(limit, 1000), nullptr);
        if (wake.revents != 0) deadline.clear_wake();
        if (deadline.stopped()) ended_by = HttpFailure::Kind::Stopped;
        else if (deadline.expired()) ended_by = HttpFailure::Kind::Timeout;
        if (ended_by) break;
    }
    CURLcode code = CURLE_OK;
    if (!ended_by) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;
    }
    curl_multi_remove_handle(multi.get(), h);

    if (ended_by) return std::unexpected(HttpFailure{*ended_by, t.headers_done, *ended_by == HttpFailure::Kind::Timeout ? "operation timed out" : "stopped"});
    if (t.too_large) return std::unexpected(HttpFailure{HttpFailure::Kind::Other, true, fmt::format("the body is larger than {} bytes", MAX_MESSAGE_BYTES)});
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.sink_done)) {
        std::string reason = error[0] ? std::string(error) : curl_easy_strerror(code);
        HttpFailure::Kind kind = HttpFailure::Kind::Other;
        if (code == CURLE_OPERATION_TIMEDOUT) kind = HttpFailure::Kind::Timeout;
        else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) kind = HttpFailure::Kind::Connect;
        return std::unexpected(HttpFailure{kind, t.headers_done, reason});
    }
    return t;
}

bool redirect_allowed(const HttpClient& client, const std::string& from, const std::string& to) {
    auto target = url_scheme_host(to);
    if (!target || (target->first != "http" && target->first != "https")) return false;
    if (!client.same_origin_redirects_only) return true;
    auto a = url_origin(from);
    auto b = url_origin(to);
    return a && b && *a == *b;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> url_scheme_host(const std::string& text) {
    auto parts = url::parse(text, url::Schemes::Fetchable);
    if (!parts || !parts->host) return std::nullopt;
    std::string h = qir::text::ascii_lower(*parts->host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return std::make_pair(qir::text::ascii_lower(parts->scheme), h);
}

std::optional<std::string> url_origin(const std::string& text) {
    auto parts = url::parse(text, url::Schemes::Fetchable);
    if (!parts || !parts->host || !parts->port_or_default) return std::nullopt;
    return qir::text::ascii_lower(parts->scheme) + "://" + qir::text::ascii_lower(*parts->host) + ":" + *parts->port_or_default;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    auto resolved = url::resolve(base, reference);
    if (!resolved) return std::nullopt;
    return std::move(*resolved);
}

std::expected<HttpResponse, HttpFailure> http_send(const HttpClient& client, const HttpExchange& exchange, const Deadline& deadline) {
    std::string method = exchange.method;
    std::string url = exchange.url;
    std::optional<std::string> body = exchange.body;
    for (int hop = 0;; ++hop) {
        auto done = perform_once(client, exchange, method, url, body, deadline);
        if (!done) return std::unexpected(done.error());
        Transfer& t = *done;
        if (t.redirecting) {
            auto target = resolve_url(url, *t.location);
            bool follow = false;
            if (client.redirect_rule) {
                if (auto refused = client.redirect_rule(static_cast<std::size_t>(hop) + 1, target.value_or(*t.location)))
                    return std::unexpected(HttpFailure{HttpFailure::Kind::Other, false, *refused});
                follow = target.has_value();
            } else {
                follow = target && hop < MAX_REDIRECTS && redirect_allowed(client, url, *target);
            }
            if (follow) {
                if ((t.status == 301 || t.status == 302 || t.status == 303) && method == "POST") {
                    method = "GET";
                    body.reset();
                }
                url = *target;
                continue;
            }
            // Not followed: the redirect itself is the answer.
            if (exchange.on_headers) exchange.on_headers(t.status, t.content_type);
        }
        HttpResponse response;
        response.status = t.status;
        response.content_type = std::move(t.content_type);
        response.session_id = std::move(t.session_id);
        response.body = unicode::lossy_utf8(t.body);
        return response;
    }
}

// ---- the SSE event stream ----

struct SseStream::Shared {
    std::mutex lock;  // guards everything below but `wake`
    bool headers = false;
    long status = 0;
    bool endpoint_decided = false;
    std::optional<std::string> endpoint_data;
    std::deque<std::shared_ptr<json>> messages;
    bool ended = false;
    std::optional<HttpFailure> failure;
    int wake = -1;  // eventfd, written after every change
    std::stop_source stop;
    std::thread reader;

    // Parser state, touched only by the reader thread.
    std::string pending;
    std::string event;
    std::string data;
    bool data_too_long = false;

    ~Shared() {
        if (wake >= 0) ::close(wake);
    }
    void notify() {
        std::uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);  // a counter already set wakes the reader all the same
    }
    void drain() {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);  // nothing to take is as good: the wait reads its state again
    }

    void on_line(std::string_view line) {
        {
            std::lock_guard guard(lock);
            if (!endpoint_decided && line.size() > 6 && line.starts_with("data: ")) {
                std::string_view text = line.substr(6);
                if (text.starts_with("http") || text.starts_with("/")) {
                    endpoint_data = std::string(text);
                    endpoint_decided = true;
                    notify();
                }
            }
        }
        if (line.empty()) {
            dispatch();
            return;
        }
        if (line.front() == ':') return;
        std::size_t colon = line.find(':');
        std::string_view field = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "event") {
            event = std::string(value);
        } else if (field == "data") {
            if (data.size() + value.size() + 1 > MAX_MESSAGE_BYTES) data_too_long = true;
            if (data_too_long) return;
            if (!data.empty()) data += '\n';
            data.append(value);
        }
    }

    void dispatch() {
        std::string kind = std::exchange(event, {});
        std::string text = std::exchange(data, {});
        bool dropped = std::exchange(data_too_long, false);
        if (kind.empty()) kind = "message";
        if (kind != "message" || text.empty()) return;
        if (dropped) {
            log::warn(LOG_TARGET, "[mcp] dropped an SSE message larger than {} bytes", MAX_MESSAGE_BYTES);
            return;
        }
        json message = json_depth::parse(text);
        if (message.is_discarded() || !message.is_object()) return;
        std::lock_guard guard(lock);
        messages.push_back(std::make_shared<json>(std::move(message)));
        notify();
    }

    bool on_chunk(std::string_view chunk) {
        pending.append(chunk);
        std::size_t start = 0;
        while (true) {
            std::size_t newline = pending.find('\n', start);
            if (newline == std::string::npos) break;
            std::string_view line(pending.data() + start, newline - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            on_line(line);
            start = newline + 1;
        }
        pending.erase(0, start);
        // A line that never ends is not an event stream.
        if (pending.size() > MAX_MESSAGE_BYTES) {
            pending.clear();
            data_too_long = true;
        }
        return true;
    }
};

std::expected<SseStream::Opened, HttpFailure> SseStream::open(const HttpClient& client, const std::string& url, rt::Duration connect_limit,
                                                              rt::Duration announce_limit) {
    auto shared = std::make_shared<Shared>();
    shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::unique_ptr<SseStream> stream(new SseStream());
    stream->m_shared = shared;
    shared->reader = std::thread([shared, client, url] {
        HttpExchange exchange;
        exchange.method = "GET";
        exchange.url = url;
        exchange.headers = {{"Accept", "text/event-stream"}};
        exchange.on_headers = [shared](long status, const std::string&) {
            std::lock_guard guard(shared->lock);
            shared->headers = true;
            shared->status = status;
            shared->notify();
        };
        exchange.sink = [shared](std::string_view chunk) { return shared->on_chunk(chunk); };
        Deadline forever(rt::Duration::max(), shared->stop.get_token());
        auto outcome = http_send(client, exchange, forever);
        std::lock_guard guard(shared->lock);
        if (!outcome) shared->failure = outcome.error();
        else if (!shared->headers) {
            shared->headers = true;
            shared->status = outcome->status;
        }
        shared->ended = true;
        shared->notify();
    });

    // The response, then the endpoint announcement.
    {
        Deadline waiting(connect_limit);
        while (true) {
            shared->drain();
            {
                std::lock_guard guard(shared->lock);
                if (shared->headers) break;
                if (shared->ended && shared->failure) return std::unexpected(*shared->failure);
            }
            if (waiting.wait(shared->wake, POLLIN) != Deadline::Wait::Ready)
                return std::unexpected(HttpFailure{HttpFailure::Kind::Timeout, false, "no response in time"});
        }
    }
    {
        std::lock_guard guard(shared->lock);
        if (shared->status < 200 || shared->status >= 300)
            return std::unexpected(HttpFailure{HttpFailure::Kind::Other, false, shell::http_exchange::status_text_or_unknown(shared->status), shared->status});
    }
    Deadline announcing(announce_limit);
    while (true) {
        shared->drain();
        {
            std::lock_guard guard(shared->lock);
            if (shared->endpoint_decided) return Opened{std::move(stream), shared->endpoint_data};
            if (shared->ended) {
                if (shared->failure) return std::unexpected(HttpFailure{shared->failure->kind, true, shared->failure->reason});
                return Opened{std::move(stream), std::nullopt};
            }
        }
        if (announcing.wait(shared->wake, POLLIN) != Deadline::Wait::Ready)
            return std::unexpected(HttpFailure{HttpFailure::Kind::Timeout, true, "no endpoint announced in time"});
    }
}

SseStream::~SseStream() {
    if (!m_shared) return;
    m_shared->stop.request_stop();
    if (m_shared->reader.joinable()) m_shared->reader.join();
}

bool SseStream::ended() const {
    std::lock_guard guard(m_shared->lock);
    return m_shared->ended && m_shared->messages.empty();
}

std::pair<SseStream::Next, std::shared_ptr<json>> SseStream::next(const Deadline& deadline) {
    while (true) {
        m_shared->drain();
        {
            std::lock_guard guard(m_shared->lock);
            if (!m_shared->messages.empty()) {
                auto message = m_shared->messages.front();
                m_shared->messages.pop_front();
                return {Next::Message, message};
            }
            if (m_shared->ended) return {Next::Ended, nullptr};
        }
        switch (deadline.wait(m_shared->wake, POLLIN)) {
            case Deadline::Wait::Ready: break;
            case Deadline::Wait::Expired: return {Next::Expired, nullptr};
            case Deadline::Wait::Stopped: return {Next::Stopped, nullptr};
            case Deadline::Wait::Failed: return {Next::Ended, nullptr};
        }
    }
}

}  // namespace qir::mcp
