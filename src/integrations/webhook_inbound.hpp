#pragma once
// One inbound webhook request, already read whole, turned into the reply the listener sends.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::webhooks {

// The longest body the listener accepts; a larger Content-Length gets 413.
inline constexpr std::size_t INBOUND_BODY_MAX = 64 * 1024;
// The longest header block read before the request is refused.
inline constexpr std::size_t INBOUND_HEAD_MAX = 16 * 1024;
// Connections served at once; later ones are closed unanswered until one ends.
inline constexpr std::size_t INBOUND_CONNECTIONS_MAX = 64;

struct InboundReply {
    std::string head;  // status line and header lines, ending with the empty line
    std::string body;
};

inline constexpr std::string_view REPLY_TOO_LARGE = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view REPLY_HEAD_TOO_LARGE = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view REPLY_LENGTH_REQUIRED = "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n\r\n";

// The Content-Length of a header block; 0 without one, nothing when it is not a number.
std::optional<std::size_t> inbound_content_length(std::string_view head);
// True when the header block names a Transfer-Encoding (a chunked body, which is not read).
bool inbound_has_transfer_encoding(std::string_view head);
// Routes, checks the secret, and on success records the delivery, announces it and queues
// its automation event. `request` is the header block and its body.
InboundReply serve_inbound(shell::App& app, std::string_view request);
// Same length and same bytes, in a time that does not depend on where they differ.
bool secrets_equal(std::string_view presented, std::string_view stored);

}  // namespace qir::webhooks
