// Dictation clean-up against a stand-in Ollama server (tests/support/fake_llm_server): the
// request as sent, the model setting, the answer trimmed or given up on, the 8-second limit
// on a manual clock, and no server at all.
#include "voice/dictation_cleanup.hpp"

#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace qir::dictation_cleanup {
namespace {

using nlohmann::json;

test::ScriptedReply generated(const json& body) {
    return test::ScriptedReply{.status = 200, .content_type = "application/json", .chunks = {body.dump()}};
}

class DictationCleanup : public ::testing::Test {
protected:
    DictationCleanup() : app(shell::Paths{dir / "data", dir / "logs"}) { server.serve_ollama({test::OllamaModel{.name = "qwen3.5:9b"}, test::OllamaModel{.name = "llama3.2:3b"}}); }
    ~DictationCleanup() override { rt::set_clock(nullptr); }
    std::string base() const { return server.url(""); }
    std::vector<test::RecordedRequest> generations() const {
        std::vector<test::RecordedRequest> out;
        for (auto& r : server.requests())
            if (r.path == "/api/generate") out.push_back(r);
        return out;
    }

    test::TempDir dir;
    shell::App app;
    test::FakeLlmServer server;
};

TEST_F(DictationCleanup, TheRequestCarriesTheInstructionTheModelAndItsOptions) {
    server.push_for("/api/generate", generated({{"model", "qwen3.5:9b"}, {"response", "\n  Turn on the kitchen lights.\n"}, {"done", true}}));
    test::LogCapture log;
    EXPECT_EQ(clean_transcript(app, "urn on the kitchen lights", base()), "Turn on the kitchen lights.");
    auto sent = generations();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    std::string prompt = json(std::string(INSTRUCTION) + "urn on the kitchen lights").dump();
    EXPECT_EQ(sent[0].body, R"({"model":"qwen3.5:9b","prompt":)" + prompt + R"(,"stream":false,"options":{"temperature":0.1,"num_predict":100}})");
    EXPECT_NE(log.text().find("[stt-cleanup] 'urn on the kitchen lights' → 'Turn on the kitchen lights.'"), std::string::npos) << log.text();
    EXPECT_TRUE(std::string(INSTRUCTION).ends_with("\n\nRaw transcript: "));

    ASSERT_TRUE(settings::set_string(app, "ollama_model", "llama3.2:3b"));
    server.push_for("/api/generate", generated({{"response", "same words"}, {"done", true}}));
    EXPECT_EQ(clean_transcript(app, "same words", base()), "same words");
    EXPECT_EQ(generations().back().json()["model"], "llama3.2:3b");
    EXPECT_EQ(log.text().find("'same words' →"), std::string::npos) << "an unchanged text is not logged";
}

TEST_F(DictationCleanup, UnusableAnswersGiveTheRawTextBack) {
    struct Case {
        const char* name;
        test::ScriptedReply reply;
        std::string raw, expected;
    };
    const Case cases[] = {
        {"only white space", generated({{"response", " \n\t "}, {"done", true}}), "keep me", "keep me"},
        {"no response member", generated({{"done", true}}), "keep me", "keep me"},
        {"not a generation", generated({{"error", "model is loading"}}), "keep me", "keep me"},
        {"an error status without a body", test::ScriptedReply{.status = 500, .content_type = "text/plain", .chunks = {"oops"}}, "keep me", "keep me"},
        {"an empty text is still sent", generated({{"response", ""}, {"done", true}}), "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.push_for("/api/generate", c.reply);
        EXPECT_EQ(clean_transcript(app, c.raw, base()), c.expected);
    }
    EXPECT_TRUE(generations().back().json()["prompt"].get<std::string>().ends_with("Raw transcript: "));
}

TEST_F(DictationCleanup, AModelSlowerThanEightSecondsIsGivenUpOnByTheClock) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    auto held = generated({{"response", "too late"}, {"done", true}});
    held.hold_reply = true;
    server.push_for("/api/generate", held);
    test::LogCapture log;
    auto answer = std::async(std::launch::async, [&] { return clean_transcript(app, "raw words", base()); });
    while (generations().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock->advance(std::chrono::seconds(7));
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout) << "seven seconds are within the limit";
    clock->advance(std::chrono::milliseconds(1500));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "raw words");
    server.release();
    EXPECT_NE(log.text().find("[stt-cleanup] failed, using raw: Ollama request failed: "), std::string::npos) << log.text();
}

TEST(DictationCleanupWithoutServer, NoServerGivesTheRawTextWithoutALogLine) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir / "data", dir / "logs"});
    test::LogCapture log;
    EXPECT_EQ(clean_transcript(app, "  exactly as said  ", "http://127.0.0.1:9"), "  exactly as said  ");
    EXPECT_EQ(log.text().find("stt-cleanup"), std::string::npos);
}

}  // namespace
}  // namespace qir::dictation_cleanup
