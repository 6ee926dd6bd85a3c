#include "core/url.hpp"

#include "core/encoding.hpp"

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

using Url = std::unique_ptr<CURLU, UrlFree>;

Result<Url> read(std::string_view text, unsigned int flags) {
    if (text.find('\0') != std::string_view::npos) return fail("the address contains a NUL byte");
    Url url(curl_url());
    if (!url) return fail("out of memory");
    const std::string owned(text);
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags); rc != CURLUE_OK)
        return fail(std::string(curl_url_strerror(rc)));
    return url;
}

}  // namespace

Result<Parts> parse(std::string_view text, Schemes schemes, Spaces spaces) {
    unsigned int flags = schemes == Schemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
    if (spaces == Spaces::Allowed) flags |= CURLU_ALLOW_SPACE;
    auto url = TRY(read(text, flags));
    Parts parts;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme) return fail("no scheme");
    parts.scheme = std::move(*scheme);
    parts.host = part(url.get(), CURLUPART_HOST);
    parts.port = part(url.get(), CURLUPART_PORT);
    parts.non_default_port = part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    parts.port_or_default = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.path = part(url.get(), CURLUPART_PATH);
    parts.user = part(url.get(), CURLUPART_USER);
    parts.password = part(url.get(), CURLUPART_PASSWORD);
    parts.query = part(url.get(), CURLUPART_QUERY);
    parts.fragment = part(url.get(), CURLUPART_FRAGMENT);
    return parts;
}

Result<std::string> resolve(std::string_view base, std::string_view reference) {
    auto url = TRY(read(base, 0));
    if (reference.find('\0') != std::string_view::npos) return fail("the address contains a NUL byte");
    const std::string owned(reference);
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string(curl_url_strerror(rc)));
    auto whole = part(url.get(), CURLUPART_URL);
    if (!whole) return fail("no address");
    return *whole;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = encoding::hex_digit(text[i + 1]);
            int low = encoding::hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string percent_encode(std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    auto unreserved = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    };
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

}  // namespace qir::url
