// The local Ollama server's client against the loopback stand-in: reachability, the model
// list with its capability cache and its time limit, one-shot generations and chats, and the
// strict reading of the server's records.
#include "engines/hosted/ollama.hpp"

#include "rt/runtime.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <sys/resource.h>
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

// One entry the client cannot read hides no other: the readable ones are listed (and asked
// about), the bad one is named in the log with its fault.
TEST(OllamaModels, AnUnreadableEntryIsLeftOutAndNamed) {
    const struct {
        const char* what;
        const char* bad;
        const char* logged;
    } cases[] = {
        {"a model without modified_at", R"({"name": "u1", "size": 1})", R"("u1" (missing field `models[1].modified_at`))"},
        {"a negative size", R"({"name": "u2", "size": -1, "modified_at": "t"})",
         R"("u2" (invalid type: number, expected an unsigned 64-bit integer for `models[1].size`))"},
        {"a fractional size", R"({"name": "u3", "size": 1.5, "modified_at": "t"})", "for `models[1].size`"},
        {"a repeated member", R"({"name": "u4", "size": 1, "size": 2, "modified_at": "t"})", R"("u4" (duplicate field `models[1].size`))"},
        {"no name", R"({"size": 1, "modified_at": "t"})", "left out: missing field `models[1].name`"},
        {"not an object", R"([1])", "left out: invalid type: array, expected an object for `models[1]`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        test::FakeLlmServer server;
        server.serve_ollama({test::OllamaModel{.name = "good-a"}, test::OllamaModel{.name = "good-b"}});
        const std::string body = std::string(R"({"models": [{"name": "good-a", "size": 1, "modified_at": "t"}, )") + c.bad +
                                 R"(, {"name": "good-b", "size": 2, "modified_at": "t"}]})";
        server.push_for("/api/tags", json_body(body));
        auto models = list_models_at(server.url(""));
        ASSERT_EQ(models.size(), 2u);
        EXPECT_EQ(models[0].name, "good-a");
        EXPECT_EQ(models[1].name, "good-b");
        EXPECT_EQ(models[1].capabilities, (std::vector<std::string>{"completion", "tools"}));
        EXPECT_THAT(log.text(), HasSubstr("[ollama] an entry of the model list cannot be read and is left out: "));
        EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
}

// A reply that is no list at all gives no models and asks nothing more.
TEST(OllamaModels, AnUnreadableListIsEmptyAndAsksNothingMore) {
    const struct {
        const char* what;
        const char* body;
        const char* logged;
    } cases[] = {
        {"no models", R"({"models": []})", nullptr},
        {"not JSON", "<html>busy</html>", "[ollama] the model list cannot be read: parse error at line 1, column 1: "},
        {"models not a list", R"({"models": {}})", "[ollama] the model list cannot be read: invalid type: object, expected a sequence for `models`"},
        {"models twice", R"({"models": [], "models": []})", "[ollama] the model list cannot be read: duplicate field `models`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        test::FakeLlmServer server;
        server.serve_ollama({});
        server.push_for("/api/tags", json_body(c.body));
        EXPECT_TRUE(list_models_at(server.url("")).empty());
        EXPECT_EQ(server.request_count(), 1u) << "no /api/show";
        if (c.logged) {
            EXPECT_THAT(log.text(), HasSubstr(c.logged));
        }
    }
}

TEST(OllamaModels, TheRecordsNameTheirFault) {
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"models": [{"name": "m", "size": 1}]})", "\"m\" (missing field `models[0].modified_at`)"},
        {R"({"models": [{"size": 1, "modified_at": "t"}]})", "missing field `models[0].name`"},
        {R"({"models": [{"name": "m", "size": -1, "modified_at": "t"}]})",
         "\"m\" (invalid type: number, expected an unsigned 64-bit integer for `models[0].size`)"},
        {R"({"models": [{"name": "m", "size": 1, "modified_at": "t"}, {"name": "m", "size": 1, "modified_at": "t", "name": "n"}]})",
         "\"n\" (duplicate field `models[1].name`)"},
    };
    for (const auto& c : cases) {
        auto read = read_list_response(c.body);
        ASSERT_TRUE(read) << c.body;
        ASSERT_EQ(read->unreadable.size(), 1u) << c.body;
        EXPECT_EQ(read->unreadable[0], c.error);
    }
    EXPECT_EQ(read_list_response(R"({"models": {}})"), fail("invalid type: object, expected a sequence for `models`"));
    // Keys the record does not name are skipped, repeated or not.
    auto read = read_list_response(R"({"models": [{"name": "m", "size": 3, "modified_at": "t", "details": {"a": 1, "a": 2}}], "extra": 1})");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->models.size(), 1u);
    EXPECT_EQ(read->models[0].size, 3u);
    EXPECT_TRUE(read->unreadable.empty());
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

// The largest amount of memory this process has held so far, in bytes.
std::size_t peak_memory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// A reply that never ends: one mebibyte after another, as fast as the client reads.
test::ScriptedReply endless(std::string start) { return {200, "application/json", {std::move(start)}, false, std::string(1 << 20, ' ')}; }

// Every reply of the server is read only up to what it can carry: an endless model list, or
// one-shot reply, ends at its limit with a sentence, and memory stays far below the flood; the
// reachability probe reads none of the body at all.
TEST(OllamaModels, EndlessRepliesStopAtTheirLimits) {
    ManualTime time;  // no time limit ends them: only the body limits do
    const std::size_t before = peak_memory();
    test::FakeLlmServer server;
    server.serve_ollama({});
    server.push_for("/api/tags", endless(R"({"models": [)"));
    EXPECT_TRUE(is_running_at(server.url("")));
    {
        test::LogCapture log;
        server.push_for("/api/tags", endless(R"({"models": [)"));
        EXPECT_TRUE(list_models_at(server.url("")).empty());
        EXPECT_THAT(log.text(), HasSubstr("[ollama] the model list could not be fetched: the reply was larger than 2 MiB, so it was not read"));
    }
    server.push_for("/api/generate", endless(R"({"done": true, "response": ")"));
    EXPECT_EQ(generate_at(server.url(""), "m", "p"), fail("Ollama request failed: the reply was larger than 8 MiB, so it was not read"));
    server.push_for("/api/chat", endless(R"({"message": {"content": ")"));
    EXPECT_EQ(chat_once_at(server.url(""), "m", "s", "u"), fail("Ollama request failed: the reply was larger than 8 MiB, so it was not read"));
    EXPECT_LT(peak_memory() - before, std::size_t{200} << 20);
}

// A server listing a thousand models is asked about 64 of them per list, eight at a time,
// from the calling thread: no thread of the task pool waits on a lookup, so the program's
// other commands go on. The next list asks about the next ones.
TEST(OllamaModels, TheLookupsOfAListAreBoundedAndLeaveThePoolAlone) {
    test::FakeLlmServer server(0, 32);
    std::vector<test::OllamaModel> many;
    for (int i = 0; i < 1000; ++i) many.push_back({.name = "bound-" + std::to_string(i)});
    server.serve_ollama(many);
    for (std::size_t i = 0; i < LOOKUPS_PER_LIST; ++i) server.push_for("/api/show", {200, "application/json", {R"({"capabilities":["completion"]})"}, true, {}});
    auto shows = [&] {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/show";
        return n;
    };
    auto listing = std::async(std::launch::async, [&] { return list_models_at(server.url("")); });
    for (int i = 0; i < 1000 && shows() < LOOKUPS_AT_ONCE; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a ninth to arrive, were it sent
    EXPECT_EQ(shows(), LOOKUPS_AT_ONCE);
    rt::PoolStats pool = rt::task_pool_stats();
    EXPECT_EQ(pool.threads - pool.idle - pool.sleeping, 0u) << "a pool thread waits on a lookup";
    // A task of the pool still runs meanwhile.
    EXPECT_TRUE(rt::spawn_and_wait([] {}));
    server.release();
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto models = listing.get();
    ASSERT_EQ(models.size(), 1000u);
    EXPECT_EQ(shows(), LOOKUPS_PER_LIST);
    EXPECT_EQ(models[LOOKUPS_PER_LIST - 1].capabilities, std::vector<std::string>{"completion"});
    EXPECT_TRUE(models[LOOKUPS_PER_LIST].capabilities.empty());

    models = list_models_at(server.url(""));
    EXPECT_EQ(shows(), 2 * LOOKUPS_PER_LIST) << "the first 64 are known";
    EXPECT_EQ(models[LOOKUPS_PER_LIST].capabilities, (std::vector<std::string>{"completion", "tools"}));
    EXPECT_EQ(server.show_count("bound-0"), 1u);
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
    EXPECT_THAT(garbage.error(), HasSubstr("Failed to parse Ollama response: parse error at line 1, column 2: "));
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
        {R"({"message":{"content":"a"}})", "missing field `done`"},
        {R"({"done":true,"done":false})", "duplicate field `done`"},
        {R"({"message":{"content":"a","content":"b"},"done":false})", "duplicate field `content`"},
        {R"({"message":{"tool_calls":[{"function":{"name":"t"}}]},"done":false})", "missing field `message.tool_calls[0].function.arguments`"},
        {R"({"message":{"content":3},"done":false})", "invalid type: number, expected a string for `message.content`"},
        {R"({"done":"yes"})", "invalid type: string, expected a boolean for `done`"},
    };
    for (const auto& c : refused) EXPECT_EQ(read_stream_chunk(c.line), fail(c.error)) << c.line;
    // The server's report of a failed reply is read for its text alone.
    auto failed = read_stream_chunk(R"({"error":"model not found"})");
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->error, "model not found");
    auto bare = read_stream_chunk(R"({"message":null,"done":true})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->message);
}

}  // namespace
}  // namespace qir::ollama::client_test
