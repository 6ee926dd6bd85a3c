// Reaching the local Ollama server: any reply counts, a closed port does not.
#include "engines/ollama.hpp"

#include "support/fake_llm_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace qir::ollama {
namespace {

TEST(Ollama, AnyHttpReplyCountsAsRunningAndAClosedPortDoesNot) {
    httplib::Server server;
    server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/tags";
    EXPECT_TRUE(answers(url, std::chrono::seconds(2)));
    server.stop();
    serving.join();
    EXPECT_FALSE(answers(url, std::chrono::seconds(2)));
}

TEST(Ollama, GenerateReadsTheReplyWhateverItsStatus) {
    test::FakeLlmServer server;
    server.push({.content_type = "application/json", .chunks = {R"({"model":"m","response":"  Hello there \n","done":true})"}});
    server.push({.content_type = "application/json", .chunks = {R"({"done":true})"}});
    server.push({.status = 404, .content_type = "application/json", .chunks = {R"({"error":"model 'x' not found"})"}});
    server.push({.content_type = "text/plain", .chunks = {"not json"}});

    EXPECT_EQ(generate_at(server.url(""), "qwen3.5:9b", "Say hello").value(), "Hello there");
    auto request = server.requests().at(0);
    EXPECT_EQ(request.path, "/api/generate");
    EXPECT_EQ(request.json(), (nlohmann::json{{"model", "qwen3.5:9b"}, {"prompt", "Say hello"}, {"stream", false}}));
    EXPECT_EQ(generate_at(server.url(""), "m", "p").value(), "");
    auto missing = generate_at(server.url(""), "x", "p");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to parse Ollama response: missing field `done`");
    auto garbage = generate_at(server.url(""), "m", "p");
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("Failed to parse Ollama response: ")) << garbage.error();
}

// A reply nested a million levels deep would overflow the stack when it is copied: it is
// refused as it is read, and the call fails with a sentence.
TEST(Ollama, AReplyNestedTooDeepIsRefused) {
    const std::string deep = R"({"done":true,"response":"hi","context":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    auto read = read_generate_response(deep);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "The JSON document is nested more than 512 levels deep.");
}

TEST(Ollama, GenerateFailsPlainlyWhenNothingListens) {
    std::string url;
    {
        test::FakeLlmServer gone;
        url = gone.url("");
    }
    auto reply = generate_at(url, "m", "p");
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Ollama request failed: ")) << reply.error();
}

}  // namespace
}  // namespace qir::ollama
