#pragma once
// Addresses as libcurl reads them, so that a check of an address and the request that
// follows it agree on what the address says.
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace qir::url {

// The parts of an address; a part the address does not have is nothing.
struct Parts {
    std::string scheme;
    std::optional<std::string> host;
    std::optional<std::string> port;              // as written, the scheme's default too
    std::optional<std::string> non_default_port;  // nothing when it is the scheme's default
    std::optional<std::string> port_or_default;   // the scheme's default when none is written
    std::optional<std::string> path;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Which schemes are read: only those libcurl can fetch, or any.
enum class Schemes { Fetchable, Any };
// Whether a space is taken (and escaped, as a browser does with a typed address) or refused.
enum class Spaces { Refused, Allowed };

// Fails with libcurl's words for an address it cannot read (and for a NUL byte, which no
// address holds).
Result<Parts> parse(std::string_view text, Schemes schemes, Spaces spaces = Spaces::Refused);

// `reference` (absolute, or relative such as "/next" or "../x") read against `base`, as a
// browser follows a link; both are read with Schemes::Fetchable.
Result<std::string> resolve(std::string_view base, std::string_view reference);

// Each "%" with two hexadecimal digits (of either case) after it becomes that byte; a "%"
// without them stays as it is, and so does "+" (a path or fragment, not a submitted form).
// The result may hold any byte, a NUL or malformed UTF-8 included.
std::string percent_decode(std::string_view text);

// Whether an address (IPv4 or IPv6, as text) lies in a loopback, private, link-local,
// documentation, multicast or reserved range, also when IPv6 carries it (mapped, 6to4,
// NAT64); none when the text is no address.
std::optional<bool> is_non_public_ip(std::string_view address);
// The same for a resolved socket address; any family but IPv4 and IPv6 counts as not public.
bool is_non_public_address(const sockaddr& address);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as "%" and two
// upper-case hexadecimal digits: a value fit for a query or a path segment.
std::string percent_encode(std::string_view value);

}  // namespace qir::url
