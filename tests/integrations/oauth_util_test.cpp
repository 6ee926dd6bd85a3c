// The loopback sign-in listener: encoding and lookup against Python's urllib.parse, the pages,
// and the wait against real connections (curl sends the request lines as they stand).
#include "core/url.hpp"
#include "integrations/oauth_util.hpp"

#include "support/build_paths.hpp"
#include "support/run_program.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <future>
#include <regex>
#include <set>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qir::oauth_util {
namespace {

using nlohmann::json;

constexpr std::string_view STATE = "0123456789abcdef0123456789abcdef";

TEST(OAuthUtil, EncodingAndQueryLookupAgreeWithPythonsUrllib) {
    const std::vector<std::string> encode = {"a b/c~", "é", "http://localhost:9876", "channels:read,chat:write", "-._~AZaz09",
                                             "100%", "offline_access openid", "\xE2\x9C\x93"};
    const std::vector<std::pair<std::string, std::string>> lookup = {
        {"GET /?code=4%2F0Ab%2Bc&scope=x HTTP/1.1", "code"},
        {"GET /?code=a+b HTTP/1.1", "code"},
        {"GET /?error=access_denied HTTP/1.1", "error"},
        {"GET /?code=abc&error=x HTTP/1.1", "error"},
        {"GET /?code=&x=1 HTTP/1.1", "code"},
        {"GET /?code HTTP/1.1", "code"},
        {"GET /callback HTTP/1.1", "code"},
        {"GET /?code=ab%4 HTTP/1.1", "code"},
        {"GET /?code=%zz HTTP/1.1", "code"},
        {"GET /?code=%41 HTTP/1.1", "code"},
        {"GET /?code=%e2%9c%93 HTTP/1.1", "code"},
        {"GET /?code=%ff HTTP/1.1", "code"},
        {"GET", "code"},
        {"GET /?code=1&code=2 HTTP/1.1", "code"},
        {"GET /?Code=1 HTTP/1.1", "code"},
        {"GET /?code=a=b#frag HTTP/1.1\r", "code"},
        {"GET  \t /?state=s%20t&code=1  HTTP/1.1", "state"},
    };
    json cases{{"encode", encode}, {"lookup", lookup}};
    auto run = test::run_program({"/usr/bin/python3", (test::source_dir() / "tests/oracles/urllib/oauth_query.py").string(), cases.dump()});
    ASSERT_EQ(run.status, 0) << run.errors;
    auto expected = json::parse(run.output);
    for (std::size_t i = 0; i < encode.size(); ++i) EXPECT_EQ(url::percent_encode(encode[i]), expected["encode"][i]) << encode[i];
    for (std::size_t i = 0; i < lookup.size(); ++i) {
        auto found = query_param(lookup[i].first, lookup[i].second);
        const json& want = expected["lookup"][i];
        if (want.is_null()) {
            EXPECT_FALSE(found) << lookup[i].first;
        } else {
            ASSERT_TRUE(found) << lookup[i].first;
            EXPECT_EQ(*found, want.get<std::string>()) << lookup[i].first;
        }
    }
    // The Part's own examples, beside the oracle.
    EXPECT_EQ(url::percent_encode("a b/c~"), "a%20b%2Fc~");
    EXPECT_EQ(query_param("GET /?code=4%2F0Ab%2Bc&scope=x HTTP/1.1", "code"), "4/0Ab+c");
}

TEST(OAuthUtil, PagesCarryTheirExactLength) {
    EXPECT_EQ(connected_page("Google").size(), 183u);
    EXPECT_EQ(cancelled_page("Google").size(), 171u);
    const std::string answer = page_response(connected_page("Google"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 183\r\n"
                                   "Connection: close\r\n\r\n<html>"))
        << answer;
    EXPECT_TRUE(answer.ends_with("</html>"));
}

TEST(OAuthUtil, StatesAreFreshAndLong) {
    const std::string a = new_state();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, new_state());
}

TEST(OAuthUtil, PkceIsTheChallengeOfRfc7636AppendixB) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    static const std::regex VERIFIER("[A-Za-z0-9._~-]{64}");
    static const std::regex CHALLENGE("[A-Za-z0-9_-]{43}");
    std::set<char> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string verifier = pkce_verifier();
        ASSERT_TRUE(std::regex_match(verifier, VERIFIER)) << verifier;
        ASSERT_TRUE(std::regex_match(pkce_challenge(verifier), CHALLENGE));
        seen.insert(verifier.begin(), verifier.end());
    }
    EXPECT_EQ(seen.size(), 66u) << "every character of the alphabet turns up";
}

// The page curl was shown for `target` (curl's output), sent as the request line's target, with
// the Host header curl writes for the listener unless another is given.
std::string visit(std::uint16_t port, const std::string& target, const std::string& host = "") {
    std::vector<std::string> args = {"curl", "-s", "--max-time", "20", "--request-target", target, fmt::format("http://127.0.0.1:{}/", port)};
    if (!host.empty()) args.insert(args.begin() + 1, {"-H", "Host: " + host});
    return test::run_program(args).output;
}

struct Waiting {
    std::uint16_t port = 0;
    std::future<Result<std::string>> result;
};

// The wait as a sign-in runs it: once a redirect brings a code, the sign-in "succeeds" (the
// tab is told so) unless `exchange_fails`, when the tab is dropped unanswered.
Waiting start_wait(std::string label = "Google", bool exchange_fails = false) {
    auto listener = bind_free_port();
    EXPECT_TRUE(listener) << listener.error();
    Waiting waiting;
    waiting.port = listener->port;
    waiting.result = std::async(std::launch::async, [listener = std::move(*listener), label, exchange_fails]() mutable -> Result<std::string> {
        auto redirect = TRY(wait_for_code(std::move(listener), default_texts(label), STATE));
        if (exchange_fails) return fail("the exchange failed");
        redirect.tab.show_connected();
        return redirect.code;
    });
    return waiting;
}

TEST(OAuthUtil, TheRedirectWithTheStateDecidesTheWait) {
    const std::string state(STATE);
    struct Case {
        std::string target;
        bool connected_page;
        std::optional<std::string> code;
        std::string failure;
    } cases[] = {
        {"/?code=4%2F0Ab%2Bc&scope=x&state=" + state, true, "4/0Ab+c", ""},
        {"/?state=" + state + "&code=a+b", true, "a b", ""},
        {"/?error=access_denied&state=" + state, false, std::nullopt, "Google returned an error: access_denied"},
        {"/?code=abc&error=x&state=" + state, false, std::nullopt, "Google returned an error: x"},
        {"/?code=&x=1&state=" + state, true, "", ""},
        {"/?code&state=" + state, false, std::nullopt, "No authorization code in the Google redirect."},
    };
    for (const auto& c : cases) {
        auto waiting = start_wait();
        const std::string page = visit(waiting.port, c.target);
        EXPECT_EQ(page, c.connected_page ? connected_page("Google") : cancelled_page("Google")) << c.target;
        ASSERT_EQ(waiting.result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.target;
        auto result = waiting.result.get();
        if (c.code) {
            ASSERT_TRUE(result) << c.target << ": " << result.error();
            EXPECT_EQ(*result, *c.code);
        } else {
            ASSERT_FALSE(result) << c.target;
            EXPECT_EQ(result.error(), c.failure);
        }
    }
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// The tab that brought the code hears how the sign-in ended, not that a code came.
TEST(OAuthUtil, TheTabIsToldConnectedOnlyWhenTheSignInSucceeds) {
    auto waiting = start_wait("Google", true);
    EXPECT_EQ(visit(waiting.port, "/?code=c&state=" + std::string(STATE)), cancelled_page("Google"));
    ASSERT_EQ(waiting.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.result.get().error(), "the exchange failed");
}

// Another site's page that reaches the port by a name of its own brings its own Host: even
// with the state it is not the redirect, and the wait goes on.
TEST(OAuthUtil, ARedirectToAnotherHostDoesNotEndTheWait) {
    auto waiting = start_wait("Slack");
    const std::string target = "/?code=theirs&state=" + std::string(STATE);
    for (const std::string& host : std::vector<std::string>{"evil.example", fmt::format("evil.example:{}", waiting.port), "127.0.0.1", "127.0.0.1:1"})
        EXPECT_EQ(visit(waiting.port, target, host), cancelled_page("Slack")) << host;
    EXPECT_EQ(waiting.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "another host ended the wait";
    EXPECT_EQ(visit(waiting.port, "/?code=mine&state=" + std::string(STATE), fmt::format("LocalHost:{}", waiting.port)), connected_page("Slack"));
    ASSERT_EQ(waiting.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waiting.result.get().value_or(""), "mine");
}

TEST(OAuthUtil, StrangersAndSilentConnectionsDoNotEndOrHoldTheWait) {
    auto waiting = start_wait("Slack");
    // A preconnect that never speaks stays open beside everything else.
    int silent = connect_loopback(waiting.port);
    EXPECT_EQ(visit(waiting.port, "/favicon.ico"), cancelled_page("Slack"));
    EXPECT_EQ(visit(waiting.port, "/?code=someone-elses&state=ffffffffffffffffffffffffffffffff"), cancelled_page("Slack"));
    EXPECT_EQ(visit(waiting.port, "/?code=no-state-at-all"), cancelled_page("Slack"));
    EXPECT_EQ(waiting.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a stranger ended the wait";
    EXPECT_EQ(visit(waiting.port, "/?code=mine&state=" + std::string(STATE)), connected_page("Slack"));
    ASSERT_EQ(waiting.result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = waiting.result.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "mine");
    ::close(silent);
}

struct ManualClockScope {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    ManualClockScope() { rt::set_clock(clock); }
    ~ManualClockScope() { rt::set_clock(nullptr); }
};

// True once the peer closed `fd` (a read gives end of file), looking for at most `real_ms`.
bool closed_by_peer(int fd, int real_ms) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, real_ms) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(OAuthUtil, ASilentConnectionIsClosedAfterItsLimitAndTheWaitEndsAfterNinetySeconds) {
    ManualClockScope time;
    auto waiting = start_wait("Microsoft");
    int silent = connect_loopback(waiting.port);
    // The listener takes the connection at some point after it arrived; its limit runs from
    // there. One second at a time, the connection is closed within CONNECTION_LIMIT of that.
    std::chrono::seconds moved{0};
    while (!closed_by_peer(silent, 100) && moved < WAIT_LIMIT) {
        time.clock->advance(std::chrono::seconds(1));
        ++moved;
    }
    ::close(silent);
    EXPECT_LT(moved, WAIT_LIMIT) << "the silent connection was held until the wait ended";
    EXPECT_GE(moved, CONNECTION_LIMIT - std::chrono::seconds(1));
    EXPECT_EQ(waiting.result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    while (waiting.result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) time.clock->advance(std::chrono::seconds(10));
    auto result = waiting.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Timed out waiting for Microsoft sign-in. Close the browser tab and try again.");
}

TEST(OAuthUtil, AFixedPortThatIsTakenGivesThePortSentence) {
    auto first = bind_free_port();
    ASSERT_TRUE(first) << first.error();
    auto second = bind_port(first->port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              fmt::format("Couldn't open localhost:{} for sign-in: Address already in use. Close whatever uses that port and retry.", first->port));
}

}  // namespace
}  // namespace qir::oauth_util
