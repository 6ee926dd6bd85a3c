#pragma once
// The embedded web interface: every file of the built interface, compressed inside the
// executable, served by request path. A path that names no file gets the page, so the
// interface's own router owns every route; the page is answered with its content
// security policy, which admits exactly the interface's own scripts.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell::assets {

struct Asset {
    int status = 200;
    std::string mime;
    std::string body;
    std::string content_security_policy;  // empty for anything but an HTML page
};

// `request_path` is the address's path only (no scheme, host, query or fragment), still
// percent-encoded.
Asset serve(std::string_view request_path);

// The configured policy of the page before the script hashes are added.
std::string_view configured_policy();

// 'sha256-<base64>' source expressions, one per script file of the interface.
std::span<const std::string_view> script_hashes();

std::size_t asset_count();
// Every key of the table ("/index.html", "/assets/<hash>.<ext>"), in table order.
std::vector<std::string_view> asset_keys();

}  // namespace qir::shell::assets
