// One HTTP exchange against a loopback stand-in: every request has a body limit, past which
// an endless reply comes back cut to its start, and
// several exchanges run side by side on the calling thread, a bounded number at a time, under
// a time limit that counts from the call.
#include "shell/http_exchange.hpp"

#include "rt/runtime.hpp"
#include "support/fake_llm_server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qir::shell::http_exchange {
namespace {

test::ScriptedReply endless() { return {200, "text/plain", {}, false, std::string(256 * 1024, 'x')}; }

TEST(HttpExchange, NoReplyIsReadPastItsLimit) {
    test::FakeLlmServer server;
    Request plain;
    plain.url = server.url("/endless");
    server.push(endless());
    auto by_default = send(plain);
    ASSERT_TRUE(by_default) << by_default.error();
    EXPECT_TRUE(by_default->cut) << "a limit without asking for one";
    EXPECT_EQ(by_default->body.size(), DEFAULT_BODY_LIMIT);

    Request start = plain;
    start.body_limit = 1000;
    server.push(endless());
    auto cut = send(start);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_TRUE(cut->cut);
    EXPECT_EQ(cut->body, std::string(1000, 'x'));

    Request exact = plain;
    exact.body_limit = 6;
    server.push({200, "text/plain", {"abc", "def"}, false, {}});
    auto whole = send(exact);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_FALSE(whole->cut);
    EXPECT_EQ(whole->body, "abcdef");
    EXPECT_TRUE(server.wait_until_client_closed()) << "the endless replies were closed by the client";
}

// The outcomes come back in the requests' order, whichever ended first; a failure is the
// outcome of its own request only.
TEST(HttpExchange, SideBySideExchangesAnswerInTheirOrder) {
    test::FakeLlmServer server;
    std::vector<Request> requests(5);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        requests[i].url = server.url("/r" + std::to_string(i));
        server.push_for("/r" + std::to_string(i), {200, "text/plain", {"reply " + std::to_string(i)}, false, {}});
    }
    requests[3].body_limit = 3;
    requests[4].url = "http://127.0.0.1:1/closed";
    auto replies = send_all(requests, 2);
    ASSERT_EQ(replies.size(), 5u);
    for (std::size_t i : {0u, 1u, 2u}) {
        ASSERT_TRUE(replies[i]) << replies[i].error();
        EXPECT_EQ(replies[i]->body, "reply " + std::to_string(i));
    }
    ASSERT_TRUE(replies[3]) << replies[3].error();
    EXPECT_TRUE(replies[3]->cut);
    EXPECT_EQ(replies[3]->body, "rep");
    EXPECT_FALSE(replies[4]);
    EXPECT_TRUE(send_all({}, 4).empty());
}

// At most `at_once` are open at a time, and the limit on the process clock ends the lot,
// those still waiting for their turn included, without a thread per exchange.
TEST(HttpExchange, SideBySideExchangesAreBoundedInNumberAndTime) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    test::FakeLlmServer server(0, 16);
    std::vector<Request> requests(6);
    for (Request& request : requests) {
        request.url = server.url("/held");
        request.time_limit = std::chrono::seconds(10);
        server.push_for("/held", {200, "text/plain", {"start"}, true, {}});
    }
    auto sending = std::async(std::launch::async, [&] { return send_all(requests, 3); });
    for (int i = 0; i < 1000 && server.request_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a fourth to arrive, were it sent
    EXPECT_EQ(server.request_count(), 3u);
    clock->advance(std::chrono::seconds(9));
    EXPECT_EQ(sending.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(2));
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (const auto& reply : sending.get()) EXPECT_EQ(reply, fail("operation timed out after 10000 ms"));
    server.release();
    rt::set_clock(nullptr);
}

// Every status RFC 9110 section 15 defines, with its phrase as written there; the codes it
// marks unused, and codes nobody registered, have no phrase.
TEST(HttpExchange, StatusesCarryTheirHttpPhrases) {
    const std::pair<long, std::string_view> rfc9110[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
        {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {421, "Misdirected Request"}, {422, "Unprocessable Content"}, {426, "Upgrade Required"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    };
    for (const auto& [status, phrase] : rfc9110) {
        EXPECT_EQ(reason_phrase(status), phrase) << status;
        EXPECT_EQ(status_text(status), std::to_string(status) + " " + std::string(phrase));
        EXPECT_EQ(status_text_or_unknown(status), status_text(status));
    }
    for (long unused : {306L, 418L, 599L, 0L}) {
        EXPECT_EQ(reason_phrase(unused), "") << unused;
        EXPECT_EQ(status_text(unused), std::to_string(unused));
        EXPECT_EQ(status_text_or_unknown(unused), std::to_string(unused) + " <unknown status code>");
    }
}

}  // namespace
}  // namespace qir::shell::http_exchange
