#pragma once
// A streamed HTTP POST or GET over libcurl: the reply body is handed on piece by piece as it arrives,
// and a stop request ends the transfer within moments (libcurl's progress callback looks at
// the stop token at least once a second, also while nothing arrives). The time limits are
// measured on the process clock in that same callback, so a test can run them out.
#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::http_stream {

struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    // The transfer fails when no byte arrives for this long, and when it takes longer in all;
    // zero means no such limit.
    std::chrono::seconds idle_limit{120};
    std::chrono::seconds total_limit{600};
    // The idle limit starts once the reply's status has arrived: a server may think for a
    // long time before it answers at all, which only the total limit bounds.
    bool idle_after_reply = false;
    // The transfer fails when no connection to the server stands after this long; zero
    // leaves libcurl's own limit of 30 seconds.
    std::chrono::seconds connect_limit{0};
    // Called each time the pieces that arrived together have been handed on and the transfer
    // is about to wait for more, and once at its end: a caller that holds back what the
    // pieces make writes it here.
    std::function<void()> before_wait{};
};

struct Response {
    long status = 0;
    // The body of a reply whose status is not 2xx, cut to ERROR_BODY_MAX bytes; such a body
    // is never handed to the chunk handler.
    std::string error_body;
};
inline constexpr std::size_t ERROR_BODY_MAX = 64 * 1024;

struct Failure {
    bool stopped = false;  // the stop token ended it
    bool idle = false;     // the idle limit ended it
    bool replied = false;  // the reply's status had arrived: the body broke off
    std::string message;   // the transport's message
};

// Sends the request and hands each body piece of a 2xx reply to `on_chunk`; answering false
// ends the transfer early without a failure. Redirects are not followed (a key must never be
// sent on to another address) and only http and https are spoken.
std::expected<Response, Failure> post(const Request& request, std::stop_token stop,
                                      const std::function<bool(std::string_view)>& on_chunk);
// The same as a GET: the request's body is not sent. For downloads that stream to a file.
std::expected<Response, Failure> get(const Request& request, std::stop_token stop,
                                     const std::function<bool(std::string_view)>& on_chunk);

}  // namespace qir::http_stream
