#include "core/url.hpp"

#include "core/encoding.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace qir::url {
namespace {

struct Range4 {
    std::uint32_t base;
    int bits;
};
constexpr Range4 NON_PUBLIC_V4[] = {
    {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0000000, 24},
    {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15}, {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
};

bool non_public_v4(std::uint32_t address) {
    return std::ranges::any_of(NON_PUBLIC_V4, [&](const Range4& r) { return (address >> (32 - r.bits)) == (r.base >> (32 - r.bits)); });
}

std::uint32_t v4_at(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

bool non_public_v6(const std::uint8_t* a) {
    auto zero = [&](int from, int to) { return std::all_of(a + from, a + to, [](std::uint8_t b) { return b == 0; }); };
    if (zero(0, 12)) return true;                                                             // ::, ::1 and ::/96
    if (zero(0, 10) && a[10] == 0xff && a[11] == 0xff) return non_public_v4(v4_at(a + 12));  // mapped
    if (a[0] == 0x20 && a[1] == 0x02) return non_public_v4(v4_at(a + 2));                    // 6to4
    if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && zero(4, 12)) return non_public_v4(v4_at(a + 12));  // NAT64
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x00 && a[3] == 0x00) return true;          // 2001::/32
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return true;          // 2001:db8::/32
    if ((a[0] & 0xfe) == 0xfc) return true;                                                   // fc00::/7
    if (a[0] == 0xfe && (a[1] & 0x80)) return true;                                           // fe80::/9
    return a[0] == 0xff;                                                                      // ff00::/8
}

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

std::optional<bool> is_non_public_ip(std::string_view address) {
    std::string text(address);
    std::uint8_t bytes[16] = {};
    if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return non_public_v4(v4_at(bytes));
    if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return non_public_v6(bytes);
    return std::nullopt;
}

bool is_non_public_address(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return non_public_v4(ntohl(v4.sin_addr.s_addr));
    }
    if (address.sa_family == AF_INET6) return non_public_v6(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr);
    return true;
}

}  // namespace qir::url
