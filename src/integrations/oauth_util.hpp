#pragma once
// The piece the Google, Microsoft and Slack sign-ins share: a one-shot listener on the IPv4
// loopback address that the browser comes back to, the percent-encoding of the authorization
// address, and the wait for the redirect that carries the authorization code.
//
// Whoever reaches the port first must not decide the sign-in: every authorization address
// carries a random `state`, and only a redirect that brings it back to this listener by its
// own name (Host "127.0.0.1:{port}" or "localhost:{port}") ends the wait; the first such
// redirect is the only one taken. Any other connection (a favicon request, a silent preconnect,
// a page of another site, a stranger's code) gets the cancelled page and the wait goes on; no
// connection holds the listener for more than CONNECTION_LIMIT. The state can be read by other
// users of the computer (it is on the browser's command line), so every provider that takes one
// also gets a PKCE challenge (RFC 7636, S256): a code someone else obtained does not exchange
// with this sign-in's verifier. The browser tab that brought the code is told "connected" only
// once the sign-in has succeeded.
#include "core/fd.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::oauth_util {

// The wait for the browser, counted on the process clock from the start of the wait.
inline constexpr std::chrono::seconds WAIT_LIMIT{90};
// Reading one request and writing its page, each.
inline constexpr std::chrono::seconds CONNECTION_LIMIT{10};
// The bytes of one request that are looked at.
inline constexpr std::size_t REQUEST_BUFFER = 16384;

// A listening socket on 127.0.0.1, owned by the sign-in that bound it; closed when dropped.
struct Listener {
    fd::Fd socket;
    std::uint16_t port = 0;
};

// The sign-in clients and the providers' addresses: the build's (oauth_clients.hpp) unless the
// application state holds others (a test's fakes on loopback).
struct Providers {
    std::string google_client_id;
    std::string google_client_secret;
    std::string google_project_id;
    std::string google_authorize_url;  // the page the browser opens
    std::string google_token_url;
    std::string microsoft_client_id;
    std::string microsoft_login_base;  // origin; the tenant's paths follow it
    std::string slack_client_id;
    std::string slack_client_secret;
    std::string slack_base;  // origin of the authorization page and the Web API
};
const Providers& built_providers();
Providers providers(shell::App& app);

// Port 0: the system picks a free port. "Couldn't open a local port for sign-in: {}" or
// "Couldn't read the sign-in port: {}" on failure.
Result<Listener> bind_free_port();
// "Couldn't open localhost:{port} for sign-in: {error}. Close whatever uses that port and retry."
Result<Listener> bind_port(std::uint16_t port);

// The percent-decoded value ("+" is a space) of the first query parameter named `name` in
// the request target of `request_line` ("GET /?code=x HTTP/1.1"); none when absent.
std::optional<std::string> query_param(std::string_view request_line, std::string_view name);

// A form body ("application/x-www-form-urlencoded"): the fields in the order given.
using FormFields = std::vector<std::pair<std::string, std::string>>;
std::string form_body(const FormFields& fields);
// POSTs the form to `url`; the reply whatever its status, or the HTTP client's text.
struct FormReply {
    long status = 0;
    std::string body;
};
Result<FormReply> post_form(const std::string& url, const FormFields& fields, rt::Duration time_limit);

// The words of a text split at runs of White_Space (a carriage return among them).
std::vector<std::string_view> white_space_words(std::string_view text);

// A fresh `state` for one authorization address: 128 random bits as 32 hexadecimal digits.
std::string new_state();

// PKCE (RFC 7636): a fresh code verifier of 64 characters of the unreserved alphabet, each
// equally likely, and its S256 challenge (base64url of its SHA-256, without padding).
std::string pkce_verifier();
std::string pkce_challenge(std::string_view verifier);

// The pages the browser is shown, for the provider `label`.
std::string connected_page(std::string_view label);
std::string cancelled_page(std::string_view label);
// The whole answer: status line, headers with the page's exact length, the page.
std::string page_response(std::string_view page);

// The failure sentences of the wait. A provider may word three of them itself.
struct WaitTexts {
    std::string label;
    std::string timed_out;        // no redirect within WAIT_LIMIT
    std::string no_code;          // the redirect carried no "code"
    std::string error_format;     // "{}" is the decoded "error" parameter
};
WaitTexts default_texts(std::string_view label);

// The browser tab whose redirect brought the code, kept open while the sign-in finishes: it is
// shown the connected page once the caller says so, and the cancelled page when it is dropped
// unanswered (a failed exchange, a token that could not be kept). Each page is written within
// CONNECTION_LIMIT, then the connection is closed.
class BrowserTab {
public:
    BrowserTab(fd::Fd socket, std::string label) : m_socket(std::move(socket)), m_label(std::move(label)) {}
    BrowserTab(BrowserTab&&) noexcept = default;
    BrowserTab& operator=(BrowserTab&&) noexcept = delete;
    ~BrowserTab();
    void show_connected();

private:
    void show(std::string_view page);
    fd::Fd m_socket;
    std::string m_label;
};

struct Redirect {
    std::string code;
    BrowserTab tab;
};

// Waits for the browser's redirect that carries `state`, closes the listener, and answers
// every other connection with the cancelled page. The code with the tab that brought it, or
// the failure sentence (the tab then shown the cancelled page).
Result<Redirect> wait_for_code(Listener listener, const WaitTexts& texts, std::string_view state);

}  // namespace qir::oauth_util
