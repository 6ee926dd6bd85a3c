// The streamed POST under the hosted and local engines: pieces handed on as they come,
// JSON lines read across pieces, error bodies kept apart, no redirects, and a stop that
// ends a transfer the server keeps open.
#include "engines/hosted/http_stream.hpp"

#include "engines/hosted/stream_readers.hpp"
#include "support/fake_llm_server.hpp"

#include <gtest/gtest.h>

#include <future>

namespace qir::http_stream {
namespace {

Request post_to(const test::FakeLlmServer& server, const std::string& path) {
    Request request;
    request.url = server.url(path);
    request.headers = {"Content-Type: application/json", "X-Test: yes"};
    request.body = R"({"model":"m"})";
    return request;
}

TEST(HttpStream, JsonLinesArriveWholeAcrossChunks) {
    test::FakeLlmServer server;
    server.push({.content_type = "application/x-ndjson",
                 .chunks = {"{\"message\":{\"content\":\"Hel\"},\"done\":false}\n{\"mess", "age\":{\"content\":\"lo\"},\"done\":false}\r\n",
                            "\n{\"done\":true}"}});
    stream_readers::JsonLinesReader reader;
    std::vector<std::string> lines;
    auto take = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    auto sent = post(post_to(server, "/api/chat"), {}, [&](std::string_view piece) { return reader.feed(piece, take); });
    ASSERT_TRUE(sent) << sent.error().message;
    reader.finish(take);
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"message":{"content":"Hel"},"done":false})",
                                               R"({"message":{"content":"lo"},"done":false})", R"({"done":true})"}));
    auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("x-test"), "yes");
    EXPECT_EQ(request.body, R"({"model":"m"})");
}

TEST(HttpStream, AnErrorReplyIsKeptApartAndRedirectsAreNotFollowed) {
    test::FakeLlmServer server;
    server.push({.status = 503, .content_type = "application/json", .chunks = {R"({"error":)", R"("busy"})"}});
    server.push({.status = 307, .content_type = "text/plain", .chunks = {"moved"}});
    bool handed_on = false;
    auto busy = post(post_to(server, "/a"), {}, [&](std::string_view) { return handed_on = true; });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->error_body, R"({"error":"busy"})");
    EXPECT_FALSE(handed_on);

    auto moved = post(post_to(server, "/b"), {}, [&](std::string_view) { return true; });
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 307);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpStream, AHandlerCanEndTheTransferWithoutAFailure) {
    test::FakeLlmServer server;
    server.push({.chunks = {"one", "two"}, .hold = true});
    int pieces = 0;
    auto sent = post(post_to(server, "/c"), {}, [&](std::string_view) { return ++pieces < 1; });
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(pieces, 1);
    server.release();
}

TEST(HttpStream, AStopEndsATransferTheServerKeepsOpen) {
    test::FakeLlmServer server;
    server.push({.chunks = {"data: first\n\n"}, .hold = true});
    std::stop_source stop;
    std::promise<void> first;
    auto sending = std::async(std::launch::async, [&] {
        return post(post_to(server, "/d"), stop.get_token(), [&](std::string_view) {
            first.set_value();
            return true;
        });
    });
    first.get_future().wait();
    ASSERT_TRUE(server.wait_until_holding());
    stop.request_stop();
    auto sent = sending.get();  // returns although the server has not let go
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().stopped);
    server.release();

    // A token stopped before the call sends nothing.
    auto never = post(post_to(server, "/e"), stop.get_token(), [](std::string_view) { return true; });
    ASSERT_FALSE(never);
    EXPECT_TRUE(never.error().stopped);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpStream, ATransportFailureCarriesItsMessage) {
    std::string url;
    {
        test::FakeLlmServer gone;
        url = gone.url("/x");
    }
    Request request;
    request.url = url;
    auto sent = post(request, {}, [](std::string_view) { return true; });
    ASSERT_FALSE(sent);
    EXPECT_FALSE(sent.error().stopped);
    EXPECT_FALSE(sent.error().message.empty());
}

}  // namespace
}  // namespace qir::http_stream
