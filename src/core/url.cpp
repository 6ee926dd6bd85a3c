#include "core/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace qir::url {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

Result<Parts> parse(std::string_view text, Schemes schemes) {
    if (text.find('\0') != std::string_view::npos) return fail("the address contains a NUL byte");
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return fail("out of memory");
    const std::string owned(text);
    const unsigned int flags = schemes == Schemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags); rc != CURLUE_OK)
        return fail(std::string(curl_url_strerror(rc)));
    Parts parts;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme) return fail("no scheme");
    parts.scheme = std::move(*scheme);
    parts.host = part(url.get(), CURLUPART_HOST);
    parts.port = part(url.get(), CURLUPART_PORT);
    parts.non_default_port = part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    parts.path = part(url.get(), CURLUPART_PATH);
    parts.user = part(url.get(), CURLUPART_USER);
    parts.password = part(url.get(), CURLUPART_PASSWORD);
    parts.query = part(url.get(), CURLUPART_QUERY);
    parts.fragment = part(url.get(), CURLUPART_FRAGMENT);
    return parts;
}

}  // namespace qir::url
