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
    std::string content_encoding;         // "br" or "gzip" when the body is sent compressed
    std::string cache_control;
    std::string etag;                     // the page's validator; empty for hashed files
};

// What a browser asked for beside the path.
struct AssetRequest {
    // The address's path only (no scheme, host, query or fragment), still percent-encoded.
    std::string_view path;
    std::string_view accept_encoding;  // the request's Accept-Encoding header
    std::string_view if_none_match;    // the request's If-None-Match header
};

// Files under "/assets/" are named by their content, so they are cached for good and sent in
// the compressed form the browser accepts (brotli, else gzip, else plain); the page is sent
// plain, revalidated on every load with its validator, and answered 304 when unchanged.
Asset serve(const AssetRequest& request);
// The plain (uncompressed) file for a path.
Asset serve(std::string_view request_path);

// The commands the back end has built, named in the page (meta "qir-built-commands") so that
// the interface never calls one that would only answer "not available yet". Set at start; an
// empty list takes the note away.
void set_built_commands(std::vector<std::string> names);

// The configured policy of the page before the script hashes are added.
std::string_view configured_policy();

// 'sha256-<base64>' source expressions, one per script file of the interface.
std::span<const std::string_view> script_hashes();

std::size_t asset_count();
// Every key of the table ("/index.html", "/assets/<hash>.<ext>"), in table order.
std::vector<std::string_view> asset_keys();

}  // namespace qir::shell::assets
