#pragma once
// One HTTP exchange: a fresh client per request (nothing is pooled between calls), the reply
// read into memory up to the request's body limit, which every request has. Time limits are
// measured on the process clock as well as by the client itself, so a test can run them out
// without waiting.
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell::http_exchange {

// The limit of requests whose own rule sets none (the authenticated calls, sign-in and codes).
inline constexpr rt::Duration DEFAULT_TIME_LIMIT = std::chrono::seconds(120);
// The body limit of requests whose own rule sets none: room for any JSON answer of a service.
inline constexpr std::size_t DEFAULT_BODY_LIMIT = 4 * 1024 * 1024;
// What a caller says when the reply's body passed its limit, with the limit ("4 MiB").
inline constexpr std::string_view TOO_LARGE = "the reply was larger than {}, so it was not read";
// The failure of a request whose redirect went to a local or private address, with the address.
inline constexpr std::string_view LOCAL_REDIRECT_REFUSED = "the page redirected to the local or private address {}, which is not followed";

// One part of a multipart/form-data body, in the order given.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;      // a file part's name
    std::optional<std::string> content_type;  // a file part's type
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
    // Sent as multipart/form-data with a fresh random boundary (libcurl's mime API), its length
    // known before sending; in place of a JSON body.
    std::vector<FormPart> form;
    rt::Duration time_limit = DEFAULT_TIME_LIMIT;
    // A redirect to another host drops only the Authorization and Cookie headers; a request
    // that carries its secret in a header of its own must not follow one.
    bool follow_redirects = true;
    // How many redirects are followed at most; one more fails the exchange.
    long max_redirects = 10;
    // A redirect is followed only to a public address, or back to the address and port the
    // request began at: a hop whose resolved address is loopback, link-local, private or
    // reserved elsewhere is refused before anything is sent to it (LOCAL_REDIRECT_REFUSED). The
    // first address is the caller's to judge. Behind a proxy the proxy's address is what the
    // client connects to, and so what is judged.
    bool public_redirects_only = false;
    // The bytes of the reply's body kept at most; the exchange ends once they have arrived,
    // so a long or endless body is never read whole: its start comes back, marked cut. Every
    // request has one; set it to what the replies can carry.
    std::size_t body_limit = DEFAULT_BODY_LIMIT;
};

struct Response {
    long status = 0;
    std::string body;
    bool cut = false;  // the body was longer than the request's body_limit
    bool success() const { return status >= 200 && status <= 299; }
};

// The reply, whatever its status; a failure only when no reply came (no connection, a broken
// exchange, the time limit), as the client's description of what went wrong.
Result<Response> send(const Request& request);

// The requests side by side on the calling thread, at most `at_once` of them open at a time
// (no other thread waits on them); the outcomes in the requests' order, each as send() gives
// it. Each request's time limit counts from this call, so the whole call ends within the
// longest of them.
std::vector<Result<Response>> send_all(std::span<const Request> requests, std::size_t at_once);

// The standard reason phrase of a status ("Not Found"), or the empty text when it has none.
std::string_view reason_phrase(long status);
// The status with its standard reason phrase: "404 Not Found", "409 Conflict"; the number
// alone when the code has no standard phrase.
std::string status_text(long status);
// The same, with "<unknown status code>" in place of a missing phrase: "599 <unknown status code>".
std::string status_text_or_unknown(long status);

// The body as text: malformed UTF-8 replaced, so a reply is always quotable.
std::string body_text(const Response& response);

}  // namespace qir::shell::http_exchange
