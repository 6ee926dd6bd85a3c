#pragma once
// One HTTP exchange with the account service: a fresh client per request (nothing is pooled
// between calls), the whole reply read into memory. Time limits are measured on the process
// clock as well as by the client itself, so a test can run them out without waiting.
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell::http_exchange {

// The limit of requests whose own rule sets none (the authenticated calls, sign-in and codes).
inline constexpr rt::Duration DEFAULT_TIME_LIMIT = std::chrono::seconds(120);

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
    // The bytes of the reply's body kept at most; the exchange ends once they have arrived,
    // so a long or endless body is never read whole. None: the whole body.
    std::optional<std::size_t> body_limit;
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

// The status with its standard reason phrase: "404 Not Found", "409 Conflict"; the number
// alone when the code has no standard phrase.
std::string status_text(long status);

// The body as text: malformed UTF-8 replaced, so a reply is always quotable.
std::string body_text(const Response& response);

}  // namespace qir::shell::http_exchange
