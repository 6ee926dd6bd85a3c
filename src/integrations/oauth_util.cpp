#include "integrations/oauth_util.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "oauth_clients.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "core/util.hpp"

#include <fmt/core.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

namespace qir::oauth_util {
namespace {

constexpr const char* FREE_BIND_FAILED = "Couldn't open a local port for sign-in: {}";
constexpr const char* PORT_UNREADABLE = "Couldn't read the sign-in port: {}";
constexpr const char* FIXED_BIND_FAILED = "Couldn't open localhost:{} for sign-in: {}. Close whatever uses that port and retry.";
constexpr const char* TIMED_OUT = "Timed out waiting for {} sign-in. Close the browser tab and try again.";
constexpr const char* NO_CODE = "No authorization code in the {} redirect.";
constexpr const char* RETURNED_ERROR = "{} returned an error: {{}}";
constexpr const char* CONNECTED_PAGE =
    "<html><body style='font-family:system-ui;text-align:center;padding-top:80px'><h2>&#10003; QIR is connected to {}</h2>"
    "<p>You can close this tab and return to QIR.</p></body></html>";
constexpr const char* CANCELLED_PAGE =
    "<html><body style='font-family:system-ui;text-align:center;padding-top:80px'><h2>{} sign-in was cancelled</h2>"
    "<p>Return to QIR and try Connect again.</p></body></html>";

// The process clock may be a test's, which moves only when told: each wait on a socket is
// cut into slices this long, after which the clock is read again.
constexpr int POLL_SLICE_MS = 50;

constexpr std::string_view VERIFIER_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::size_t VERIFIER_LENGTH = 64;

std::string system_text(int error) { return std::strerror(error); }

Result<Listener> bind_loopback(std::uint16_t port, int& error) {
    fd::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd < 0) {
        error = errno;
        return fail(system_text(error));
    }
    // A sign-in that just ended leaves its answered connections in TIME_WAIT on this port for
    // a minute; without this a retry on a fixed port would be refused for that long. A port
    // that something still listens on stays refused.
    const int reuse = 1;
    if (::setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        error = errno;
        return fail(system_text(error));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket.fd, 16) != 0) {
        error = errno;
        return fail(system_text(error));
    }
    return Listener{std::move(socket), port};
}

// Whether the request's Host header names this listener, as the redirect address does: a page
// of another site that reaches the port (by a name that resolves here) names its own host.
bool addressed_here(std::string_view head, std::uint16_t port) {
    const std::string here_ip = fmt::format("127.0.0.1:{}", port), here_name = fmt::format("localhost:{}", port);
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const std::size_t end = head.find('\n', at + 1);
        std::string_view line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
        if (line.size() >= 5 && text::equal_ignoring_ascii_case(line.substr(0, 5), "host:")) {
            const std::string host = text::ascii_lower(unicode::trim_white_space(line.substr(5)));
            return host == here_ip || host == here_name;
        }
        at = end;
    }
    return false;
}

// A submitted form's value: "+" is a space, then the percent escapes.
std::string form_decode(std::string_view value) {
    std::string spaced(value);
    std::ranges::replace(spaced, '+', ' ');
    return unicode::lossy_utf8(url::percent_decode(spaced));
}

}  // namespace

std::vector<std::string_view> white_space_words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        if (std::size_t space = unicode::white_space_at(line, at)) {
            at += space;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && unicode::white_space_at(line, end) == 0) end += unicode::decode_at(line, end).length;
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

namespace {

// One accepted connection: what it sent so far and the answer still to be written.
struct Connection {
    fd::Fd socket;
    std::string request;
    std::string answer;  // empty until the first line is in
    std::size_t written = 0;
    rt::SteadyTime deadline;
    bool decisive = false;  // the redirect that carries the state
    std::string first_line;
};

int poll_events(const Connection& c) { return c.answer.empty() ? POLLIN : POLLOUT; }

}  // namespace

const Providers& built_providers() {
    static const Providers built{std::string(build_settings::GOOGLE_CLIENT_ID),   std::string(build_settings::GOOGLE_CLIENT_SECRET),
                                 std::string(build_settings::GOOGLE_PROJECT_ID),  std::string(build_settings::GOOGLE_AUTHORIZE_URL),
                                 std::string(build_settings::GOOGLE_TOKEN_URL),   std::string(build_settings::MICROSOFT_CLIENT_ID),
                                 std::string(build_settings::MICROSOFT_LOGIN_BASE), std::string(build_settings::SLACK_CLIENT_ID),
                                 std::string(build_settings::SLACK_CLIENT_SECRET), std::string(build_settings::SLACK_BASE)};
    return built;
}

Providers providers(shell::App& app) {
    if (auto registered = app.state().try_get<Providers>()) return *registered;
    return built_providers();
}

Result<Listener> bind_free_port() {
    int error = 0;
    auto bound = bind_loopback(0, error);
    if (!bound) return fail(fmt::format(FREE_BIND_FAILED, bound.error()));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(bound->socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(fmt::format(PORT_UNREADABLE, system_text(errno)));
    bound->port = ntohs(address.sin_port);
    return bound;
}

Result<Listener> bind_port(std::uint16_t port) {
    int error = 0;
    auto bound = bind_loopback(port, error);
    if (!bound) return fail(fmt::format(FIXED_BIND_FAILED, port, bound.error()));
    return bound;
}

std::optional<std::string> query_param(std::string_view request_line, std::string_view name) {
    auto parts = white_space_words(request_line);
    if (parts.size() < 2) return std::nullopt;
    std::string_view target = parts[1];
    std::size_t question = target.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view segment = query.substr(0, amp);
        if (std::size_t equals = segment.find('='); equals != std::string_view::npos && segment.substr(0, equals) == name)
            return form_decode(segment.substr(equals + 1));
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::string form_body(const FormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body.push_back('&');
        body += url::percent_encode(name) + "=" + url::percent_encode(value);
    }
    return body;
}

Result<FormReply> post_form(const std::string& url, const FormFields& fields, rt::Duration time_limit) {
    shell::http_exchange::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    request.json_body = form_body(fields);  // sent as it stands, under the form's own type
    request.time_limit = time_limit;
    // The form carries the client's secret: it goes to the address named and nowhere else.
    request.follow_redirects = false;
    auto reply = TRY(shell::http_exchange::send(request));
    return FormReply{reply.status, std::move(reply.body)};
}

std::string new_state() { return util::random_hex(16); }

std::string pkce_verifier() {
    std::string verifier;
    // 198 = 3 * 66: bytes at or above it are drawn again, so every character is equally likely.
    unsigned char pool[128];
    while (verifier.size() < VERIFIER_LENGTH) {
        if (RAND_bytes(pool, sizeof pool) != 1) std::abort();  // no secure generator: nothing can be trusted
        for (unsigned char byte : pool) {
            if (byte >= 198 || verifier.size() == VERIFIER_LENGTH) continue;
            verifier.push_back(VERIFIER_ALPHABET[byte % VERIFIER_ALPHABET.size()]);
        }
    }
    return verifier;
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string text = encoding::base64_encode(std::span<const unsigned char>(digest, sizeof digest));
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

BrowserTab::~BrowserTab() {
    if (m_socket.fd >= 0) show(cancelled_page(m_label));
}

void BrowserTab::show_connected() {
    if (m_socket.fd >= 0) show(connected_page(m_label));
}

void BrowserTab::show(std::string_view page) {
    const std::string answer = page_response(page);
    const rt::SteadyTime give_up = rt::clock().steady_now() + CONNECTION_LIMIT;
    std::size_t written = 0;
    while (written < answer.size() && rt::clock().steady_now() < give_up) {
        pollfd watched{m_socket.fd, POLLOUT, 0};
        if (::poll(&watched, 1, POLL_SLICE_MS) <= 0) continue;
        const ssize_t n = ::send(m_socket.fd, answer.data() + written, answer.size() - written, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    m_socket.reset();
}

std::string connected_page(std::string_view label) { return fmt::format(CONNECTED_PAGE, label); }
std::string cancelled_page(std::string_view label) { return fmt::format(CANCELLED_PAGE, label); }

std::string page_response(std::string_view page) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       page.size(), page);
}

WaitTexts default_texts(std::string_view label) {
    return WaitTexts{std::string(label), fmt::format(TIMED_OUT, label), fmt::format(NO_CODE, label),
                     fmt::format(fmt::runtime(RETURNED_ERROR), label)};
}

Result<Redirect> wait_for_code(Listener listener, const WaitTexts& texts, std::string_view state) {
    const rt::SteadyTime give_up = rt::clock().steady_now() + WAIT_LIMIT;
    std::vector<Connection> connections;
    std::optional<std::string> decisive_line;  // set once the redirect with the state is answered (or failed)
    fd::Fd tab;                                // the redirect that brought a code, still unanswered

    while (!decisive_line) {
        const rt::SteadyTime now = rt::clock().steady_now();
        if (now >= give_up) return fail(texts.timed_out);

        // A connection past its limit is closed as it stands; the redirect itself is decided
        // with what it sent.
        for (auto it = connections.begin(); it != connections.end();) {
            if (now >= it->deadline) {
                if (it->decisive) decisive_line = it->first_line;
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        if (decisive_line) break;

        std::vector<pollfd> watched;
        watched.push_back({listener.socket.fd, POLLIN, 0});
        for (const auto& c : connections) watched.push_back({c.socket.fd, static_cast<short>(poll_events(c)), 0});
        int ready = ::poll(watched.data(), watched.size(), POLL_SLICE_MS);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(system_text(errno));
        }
        if (ready == 0) continue;

        // Served before new ones are taken, so the index of each stays that of `watched`.
        for (std::size_t i = connections.size(); i-- > 0;) {
            Connection& c = connections[i];
            const short revents = watched[i + 1].revents;
            if (revents == 0) continue;
            bool done = false;
            if (c.answer.empty()) {
                char buffer[4096];
                const std::size_t room = REQUEST_BUFFER - c.request.size();
                const ssize_t n = ::recv(c.socket.fd, buffer, std::min(room, sizeof buffer), 0);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n > 0) c.request.append(buffer, static_cast<std::size_t>(n));
                // The head ends at its empty line; the Host header is part of the decision.
                const bool whole_head = c.request.find("\r\n\r\n") != std::string::npos || c.request.find("\n\n") != std::string::npos;
                if (n <= 0 && c.request.empty()) {
                    done = true;  // closed without a word: nothing to answer
                } else if (whole_head || n <= 0 || c.request.size() >= REQUEST_BUFFER) {
                    const std::string text = unicode::lossy_utf8(c.request);
                    c.first_line = text.substr(0, text.find('\n'));
                    auto presented = query_param(c.first_line, "state");
                    c.decisive = presented && util::same_secret(*presented, state) && addressed_here(text, listener.port);
                    if (c.decisive && query_param(c.first_line, "code") && !query_param(c.first_line, "error")) {
                        // Answered by the caller once it knows how the sign-in ended.
                        decisive_line = c.first_line;
                        tab = std::move(c.socket);
                        break;
                    }
                    c.answer = page_response(cancelled_page(texts.label));
                    c.deadline = rt::clock().steady_now() + CONNECTION_LIMIT;
                }
            } else {
                const ssize_t n = ::send(c.socket.fd, c.answer.data() + c.written, c.answer.size() - c.written, MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n > 0) c.written += static_cast<std::size_t>(n);
                done = n <= 0 || c.written == c.answer.size();
            }
            if (done) {
                if (c.decisive) decisive_line = c.first_line;
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (decisive_line) break;

        if (watched[0].revents & POLLIN) {
            int accepted = ::accept4(listener.socket.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (accepted >= 0) {
                connections.push_back(Connection{fd::Fd(accepted), {}, {}, 0, rt::clock().steady_now() + CONNECTION_LIMIT, false, {}});
            } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                return fail(system_text(errno));
            }
        }
    }

    if (auto error = query_param(*decisive_line, "error")) return fail(fmt::format(fmt::runtime(texts.error_format), *error));
    auto code = query_param(*decisive_line, "code");
    if (!code || tab.fd < 0) return fail(texts.no_code);
    return Redirect{std::move(*code), BrowserTab(std::move(tab), texts.label)};
}

}  // namespace qir::oauth_util
