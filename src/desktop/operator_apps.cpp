#include "desktop/operator_apps.hpp"

#include "desktop/operator_gate.hpp"
#include "desktop/platform.hpp"

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "rt/deadline.hpp"
#include "shell/app.hpp"
#include "shell/opener.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace qir::operator_ {
namespace {

constexpr const char* LOCAL_ADDRESS = "Refusing to open {}: loopback, private and local-network addresses are not opened for the model";
constexpr const char* RESOLVES_PRIVATE = "Refusing to open {}: it resolves to the private address {}";
constexpr const char* TOO_LONG = "Refusing a URL longer than 2048 characters: it could carry local data out";
constexpr const char* QUERY_TOO_LONG = "Refusing a URL with a query over 1024 characters: it could carry local data out";
constexpr const char* ENCODED_VALUE = "Refusing a URL carrying a long encoded value: it could carry local data out";
constexpr const char* NOT_RUNNING = "'{}' is not running — already closed. Nothing more to do.";
constexpr const char* CLOSE_FAILED = "Couldn't close '{}': {}";
constexpr const char* CLOSED = "Closed '{}'.";
constexpr std::size_t URL_MAX = 2048;
constexpr std::size_t QUERY_MAX = 1024;
constexpr std::size_t HEX_RUN_MAX = 64;
constexpr std::size_t TOKEN_MIN = 48;

// The addresses of `host` from the system resolver.
Result<std::vector<std::string>> system_resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) return fail(std::string(::gai_strerror(rc)));
    std::vector<std::string> addresses;
    for (addrinfo* at = found; at; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = at->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr)
                                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr);
        if ((at->ai_family == AF_INET || at->ai_family == AF_INET6) && ::inet_ntop(at->ai_family, raw, text, sizeof text))
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// The addresses of `host` from the resolver the application state holds, else the system's,
// within RESOLVE_LIMIT on the process clock; a look-up that runs out counts as failed.
Result<std::vector<std::string>> resolve_within_limit(shell::App& app, const std::string& host, const std::string& port) {
    auto seam = app.state().try_get<Resolver>();
    auto resolve = seam && seam->resolve ? seam->resolve : system_resolve;
    auto answer = rt::within(RESOLVE_LIMIT, [resolve, host, port](std::stop_token) { return resolve(host, port); });
    if (!answer) return fail("the look-up ran out of time");
    return std::move(*answer);
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_token_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '_'; }

bool carries_encoded_value(const std::string& text) {
    std::size_t run = 0;
    for (char c : text) {
        run = is_hex(c) ? run + 1 : 0;
        if (run >= HEX_RUN_MAX) return true;
    }
    for (std::size_t at = 0; at < text.size();) {
        if (!is_token_char(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && is_token_char(text[end])) ++end;
        std::string_view token(text.data() + at, end - at);
        at = end;
        if (token.size() < TOKEN_MIN) continue;
        auto count = [&](auto test) { return std::ranges::count_if(token, [&](char c) { return test(static_cast<unsigned char>(c)); }); };
        auto separators = static_cast<std::size_t>(std::ranges::count_if(token, [](char c) { return c == '-' || c == '_'; }));
        if (separators * 8 < token.size() && count(::islower) > 0 && count(::isupper) > 0 && count(::isdigit) > 0) return true;
    }
    return false;
}

}  // namespace

Result<std::string> check_url_for_model(shell::App& app, std::string_view address) {
    std::string normalised = TRY(check_open_url(address));
    auto parts = TRY(url::parse(normalised, url::Schemes::Fetchable));
    std::string host = parts.host.value_or("");
    if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);

    if (auto literal = url::is_non_public_ip(host)) {
        if (*literal) return fail(fmt::format(LOCAL_ADDRESS, host));
    } else {
        std::string name = host;
        while (name.ends_with(".")) name.pop_back();
        name = unicode::to_lower(name);
        bool local_suffix = std::ranges::any_of(LOCAL_NETWORK_SUFFIXES, [&](std::string_view suffix) { return name.ends_with(suffix); });
        if (name == "localhost" || name.find('.') == std::string::npos || local_suffix) return fail(fmt::format(LOCAL_ADDRESS, host));
        std::string port = parts.port_or_default.value_or("443");
        auto resolved = resolve_within_limit(app, host, port);
        // A name that does not resolve is not refused: the browser will not reach it either.
        if (resolved)
            for (const auto& found : *resolved)
                if (url::is_non_public_ip(found).value_or(false)) return fail(fmt::format(RESOLVES_PRIVATE, host, found));
    }

    if (normalised.size() > URL_MAX) return fail(TOO_LONG);
    if (parts.query && parts.query->size() > QUERY_MAX) return fail(QUERY_TOO_LONG);
    std::string tail = fmt::format("{}?{}#{}", parts.path.value_or(""), parts.query.value_or(""), parts.fragment.value_or(""));
    if (carries_encoded_value(unicode::lossy_utf8(url::percent_decode(tail)))) return fail(ENCODED_VALUE);
    return normalised;
}

Result<void> launch_app(shell::App& app, std::string_view name) {
    TRY(ensure_not_halted());
    TRY(check_do_not_touch(name));
    std::string trimmed(unicode::trim_white_space(name));
    // An installed reverse-DNS id (org.gnome.Calculator) is an application, not a domain.
    bool installed = shell::opener::has_desktop_entry(trimmed);
    if (!installed)
        if (auto address = web_app_url(name)) {
            std::string checked = TRY(check_url_for_model(app, *address));
            note_action();
            return open_url(checked);
        }
    auto target = TRY(launch_target(installed ? trimmed + ".desktop" : std::string(name)));
    note_action();
    return shell::opener::launch_application(target.value);
}

Result<std::string> close_app(std::string_view name) {
    TRY(ensure_not_halted());
    TRY(check_do_not_touch(name));
    note_action();
    std::string trimmed(unicode::trim_white_space(name));
    auto windows = platform::client_windows();
    if (!windows) return fail(fmt::format(CLOSE_FAILED, trimmed, windows.error()));
    bool any = false;
    for (const auto& window : *windows) {
        if (!platform::is_application(window, trimmed)) continue;
        any = true;
        // The application may still ask about unsaved work: nothing is discarded for it.
        if (auto closed = platform::close_window(window.id); !closed) return fail(fmt::format(CLOSE_FAILED, trimmed, closed.error()));
    }
    if (!any) return fmt::format(NOT_RUNNING, trimmed);
    return fmt::format(CLOSED, trimmed);
}

Result<void> open_url(std::string_view address) {
    TRY(ensure_not_halted());
    std::string checked = TRY(check_open_url(address));
    return shell::opener::start_default_opener(checked);
}

Result<std::string> screenshot_data_url() {
    std::string png = TRY(platform::capture_screen());
    return "data:image/png;base64," +
           encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(png.data()), png.size()));
}

}  // namespace qir::operator_
