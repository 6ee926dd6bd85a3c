// The local Ollama server's client against the loopback stand-in: reachability, the model
// list with its capability cache and its time limit, one-shot generations and chats, and the
// strict reading of the server's records.
#include "engines/hosted/ollama.hpp"

#include "rt/runtime.hpp"
#include "support/fake_llm_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

namespace qir::ollama::client_test {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

test::ScriptedReply json_body(std::string body, int status = 200) { return {status, "application/json", {std::move(body)}, false, {}}; }

// The process clock is a manual one while this lives.
struct ManualTime {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    ManualTime() { rt::set_clock(clock); }
    ~ManualTime() { rt::set_clock(nullptr); }
};

TEST(Ollama, AnyHttpReplyCountsAsRunningAndAClosedPortDoesNot) {
    httplib::Server server;
    server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(is_running_at(base));
    server.stop();
    serving.join();
    EXPECT_FALSE(is_running_at(base));
}

// Each model's capabilities are asked once and kept; a model whose capabilities were not
// learned is asked again; non-text capabilities are dropped.
TEST(OllamaModels, TheListCarriesEachModelsCapabilitiesAskedOncePerModel) {
    test::FakeLlmServer server;
    server.serve_ollama({test::OllamaModel{.name = "list-a:9b", .size = 6'600'000'000, .capabilities = {"completion", "tools", "thinking"}},
                         test::OllamaModel{.name = "list-b:latest", .size = 1'200, .show_capabilities = false},
                         test::OllamaModel{.name = "list-c:4b"}});
    server.push_for("/api/show", json_body(R"({"capabilities": ["completion", 7, "vision"]})"));
    // The scripted reply above answers whichever model asks first; the test asks for one model
    // of three first to know which.
    EXPECT_EQ(model_capabilities(server.url(""), "list-c:4b"), (std::vector<std::string>{"completion", "vision"}));

    auto first = list_models_at(server.url(""));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(models_json(first).dump(),
              R"([{"name":"list-a:9b","size":6600000000,"modified_at":"2026-03-15T10:00:00.123456789Z","capabilities":["completion","tools","thinking"]},)"
              R"({"name":"list-b:latest","size":1200,"modified_at":"2026-03-15T10:00:00.123456789Z","capabilities":[]},)"
              R"({"name":"list-c:4b","size":4000000000,"modified_at":"2026-03-15T10:00:00.123456789Z","capabilities":["completion","vision"]}])");
    auto second = list_models_at(server.url(""));
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].capabilities, first[0].capabilities);
    EXPECT_EQ(server.show_count("list-a:9b"), 1u);
    EXPECT_EQ(server.show_count("list-b:latest"), 2u) << "an empty list is not kept";
    EXPECT_EQ(server.show_count("list-c:4b"), 1u);
}

TEST(OllamaModels, CapabilityLookupsRunAtTheSameTime) {
    test::FakeLlmServer server;
    server.serve_ollama({{.name = "par-1"}, {.name = "par-2"}, {.name = "par-3"}});
    for (int i = 0; i < 3; ++i) server.push_for("/api/show", {200, "application/json", {R"({"capabilities":["completion"]})"}, true, {}});
    auto listing = std::async(std::launch::async, [&] { return list_models_at(server.url("")); });
    // Each held lookup waits for the release; only lookups made side by side all arrive.
    auto shows = [&] {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/show";
        return n;
    };
    for (int i = 0; i < 500 && shows() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shows(), 3u);
    server.release();
    auto models = listing.get();
    ASSERT_EQ(models.size(), 3u);
    for (const auto& model : models) EXPECT_EQ(model.capabilities, std::vector<std::string>{"completion"});
}

TEST(OllamaModels, AnUnreadableListIsEmptyAndAsksNothingMore) {
    const struct {
        const char* what;
        const char* body;
    } cases[] = {
        {"no models", R"({"models": []})"},
        {"a model without modified_at", R"({"models": [{"name": "u1", "size": 1}]})"},
        {"a negative size", R"({"models": [{"name": "u2", "size": -1, "modified_at": "t"}]})"},
        {"a fractional size", R"({"models": [{"name": "u3", "size": 1.5, "modified_at": "t"}]})"},
        {"a repeated member", R"({"models": [{"name": "u4", "size": 1, "size": 2, "modified_at": "t"}]})"},
        {"not JSON", "<html>busy</html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeLlmServer server;
        server.serve_ollama({});
        server.push_for("/api/tags", json_body(c.body));
        EXPECT_TRUE(list_models_at(server.url("")).empty());
        EXPECT_EQ(server.request_count(), 1u) << "no /api/show";
    }
}

TEST(OllamaModels, TheRecordsNameTheirFault) {
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"models": [{"name": "m", "size": 1}]})", "missing field `models[0].modified_at`"},
        {R"({"models": [{"name": "m", "size": -1, "modified_at": "t"}]})",
         "invalid type: number, expected an unsigned 64-bit integer for `models[0].size`"},
        {R"({"models": [{"name": "m", "size": 1, "modified_at": "t", "name": "n"}]})", "duplicate field `name`"},
        {R"({"models": {}})", "invalid type: object, expected a sequence for `models`"},
    };
    for (const auto& c : cases) {
        auto read = read_list_response(c.body);
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(read.error(), c.error);
    }
    // Keys the record does not name are skipped, repeated or not.
    auto read = read_list_response(R"({"models": [{"name": "m", "size": 3, "modified_at": "t", "details": {"a": 1, "a": 2}}], "extra": 1})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at(0).size, 3u);
}

// A hung server keeps neither the list nor the status waiting: each request has 10 s on the
// process clock.
TEST(OllamaModels, AHungServerGivesAnEmptyListAfterTenSeconds) {
    ManualTime time;
    auto& clock = time.clock;
    test::FakeLlmServer server;
    server.serve_ollama({});
    server.push_for("/api/tags", {200, "application/json", {R"({"models": [)"}, true, {}});
    auto listing = std::async(std::launch::async, [&] { return list_models_at(server.url("")); });
    ASSERT_TRUE(server.wait_until_holding());
    clock->advance(std::chrono::seconds(9));
    EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(2));
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(listing.get().empty());
    server.release();
}

TEST(Ollama, GenerateReadsTheReplyWhateverItsStatus) {
    test::FakeLlmServer server;
    server.push(json_body(R"({"model":"m","response":"  Hello there \n","done":true})"));
    server.push(json_body(R"({"done":true})"));
    server.push(json_body(R"({"error":"model 'x' not found"})", 404));
    server.push({.content_type = "text/plain", .chunks = {"not json"}});
    server.push(json_body(R"({"response":"a","done":true,"done":false})"));

    EXPECT_EQ(generate_at(server.url(""), "qwen3.5:9b", "Say hello").value(), "Hello there");
    auto request = server.requests().at(0);
    EXPECT_EQ(request.path, "/api/generate");
    EXPECT_EQ(request.body, R"({"model":"qwen3.5:9b","prompt":"Say hello","stream":false})");
    EXPECT_EQ(generate_at(server.url(""), "m", "p").value(), "");
    EXPECT_EQ(generate_at(server.url(""), "x", "p"), fail("Failed to parse Ollama response: missing field `done`"));
    auto garbage = generate_at(server.url(""), "m", "p");
    ASSERT_FALSE(garbage);
    EXPECT_THAT(garbage.error(), HasSubstr("Failed to parse Ollama response: [json.exception.parse_error.101] parse error at line 1, column 2"));
    EXPECT_EQ(generate_at(server.url(""), "m", "p"), fail("Failed to parse Ollama response: duplicate field `done`"));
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

// Its callers (pattern analysis, screen awareness) read "{}" as an empty analysis: a refusal of
// the server must fail with the server's words instead.
TEST(OllamaChatOnce, AnswersTheContentAndFailsWithTheServersError) {
    const struct {
        const char* what;
        test::ScriptedReply reply;
        Result<std::string> expected;
    } cases[] = {
        {"an answer", json_body(R"({"model":"m","message":{"role":"assistant","content":" ok "},"done":true})"), std::string(" ok ")},
        {"an error member", json_body(R"x({"error":"model requires more system memory (9.1 GiB) than is available (4.0 GiB)"})x"),
         fail("Ollama answered with an error: model requires more system memory (9.1 GiB) than is available (4.0 GiB)")},
        {"an error status", json_body(R"({"error":"model \"m\" not found, try pulling it first"})", 404),
         fail(R"(Ollama answered with an error: model "m" not found, try pulling it first)")},
        {"an error status without a body", {500, "text/plain", {"oops"}, false, {}}, fail("Ollama answered with an error: 500 Internal Server Error")},
        {"another shape", json_body(R"({"message":{"content":7}})"), std::string("{}")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeLlmServer server;
        server.push(c.reply);
        EXPECT_EQ(chat_once_at(server.url(""), "m", "Be brief.", "Hi"), c.expected);
    }
}

TEST(OllamaChatOnce, SendsImagesOnlyWhenThereAreAny) {
    test::FakeLlmServer server;
    for (int i = 0; i < 2; ++i) server.push(json_body(R"({"message":{"role":"assistant","content":"{}"}})"));
    ASSERT_TRUE(chat_once_at(server.url(""), "llava", "Describe.", "What is on screen?", {"iVBORw0KGgo="}));
    ASSERT_TRUE(chat_once_at(server.url(""), "llava", "Describe.", "Nothing attached", {}));
    EXPECT_EQ(server.requests().at(0).path, "/api/chat");
    EXPECT_EQ(server.requests().at(0).body,
              R"({"model":"llava","messages":[{"role":"system","content":"Describe."},{"role":"user","content":"What is on screen?","images":["iVBORw0KGgo="]}],)"
              R"("stream":false,"options":{"temperature":0.1,"num_predict":300}})");
    EXPECT_FALSE(server.requests().at(1).json()["messages"][1].contains("images"));
}

TEST(OllamaRecords, AStreamLineIsReadStrictlyAndItsArgumentsPassedOn) {
    auto chunk = read_stream_chunk(
        R"({"model":"m","message":{"role":"assistant","content":"","thinking":"hmm","tool_calls":[{"function":{"index":0,"name":"qir_read_file","arguments":{"path":"/a","path":"/b"}}},{"function":{"name":"t","arguments":"{\"raw\":1}"}}]},"done":false})");
    ASSERT_TRUE(chunk) << chunk.error();
    ASSERT_TRUE(chunk->message);
    EXPECT_EQ(chunk->message->thinking, "hmm");
    ASSERT_EQ(chunk->message->tool_calls.size(), 2u);
    EXPECT_EQ(chunk->message->tool_calls[0].arguments, (json{{"path", "/b"}}));
    EXPECT_EQ(chunk->message->tool_calls[1].arguments, json("{\"raw\":1}"));
    EXPECT_FALSE(chunk->done);

    const struct {
        const char* line;
        const char* error;
    } refused[] = {
        {R"({"error":"model not found"})", "missing field `done`"},
        {R"({"done":true,"done":false})", "duplicate field `done`"},
        {R"({"message":{"content":"a","content":"b"},"done":false})", "duplicate field `content`"},
        {R"({"message":{"tool_calls":[{"function":{"name":"t"}}]},"done":false})", "missing field `message.tool_calls[0].function.arguments`"},
        {R"({"message":{"content":3},"done":false})", "invalid type: number, expected a string for `message.content`"},
        {R"({"done":"yes"})", "invalid type: string, expected a boolean for `done`"},
    };
    for (const auto& c : refused) EXPECT_EQ(read_stream_chunk(c.line), fail(c.error)) << c.line;
    auto bare = read_stream_chunk(R"({"message":null,"done":true})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->message);
}

}  // namespace
}  // namespace qir::ollama::client_test
