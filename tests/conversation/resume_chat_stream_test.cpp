// A page that loses its event stream during a reply and reconnects: it is sent the reply so far
// once, and with the pieces that follow it on the new stream it has the whole reply.
#include "conversation/turn_commands.hpp"

#include "shell/app.hpp"
#include "shell/event_fanout.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "support/temp_dir.hpp"
#include "turns/chat_turn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qir::resume_chat_stream_test {
namespace {

using nlohmann::json;

// The reply text a page shows for one conversation, built from the records of its streams as
// the chat store builds it: pieces continue it, the reply so far replaces it.
struct ResumePage {
    std::string conversation;
    std::string text;
    std::string final_text;
    bool resumed = false;
    std::size_t pieces_after_resume = 0;

    void read(const std::vector<shell::EventFanout::Record>& records) {
        for (const auto& record : records) {
            std::string_view raw = *record;
            if (!raw.starts_with("event: ")) continue;  // comments
            auto name_end = raw.find('\n');
            std::string name(raw.substr(7, name_end - 7));
            json payload = json::parse(raw.substr(name_end + 7, raw.size() - name_end - 9));
            if (payload.value("conversation_id", "") != conversation) continue;
            if (name == "chat-stream") {
                text += payload.at("content").get<std::string>();
                if (resumed) ++pieces_after_resume;
            } else if (name == shell::EventHub::LIVE_REPLY_EVENT) {
                text = payload.at("content").get<std::string>();
                resumed = true;
            } else if (name == "chat-stream-done") {
                final_text = payload.at("full_content").get<std::string>();
            }
        }
    }
};

Result<json> resume_in(shell::App& app, const std::string& conversation) {
    shell::Payload payload = json{{"conversationId", conversation}};
    return turn_commands::resume_chat_stream(app, shell::Args("resume_chat_stream", payload));
}

TEST(ResumeChatStream, AReaderThatReconnectsMidReplyEndsWithTheWholeReply) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    shell::EventFanout fanout(app.events(), shell::FanoutLimits{});
    const std::string conversation = "resume-conv";
    EXPECT_EQ(resume_in(app, conversation).value(), (json{{"streaming", false}})) << "no turn runs";

    auto first = fanout.subscribe([] {});
    std::atomic<bool> half{false};
    std::atomic<bool> resumed{false};
    std::string streamed;
    std::thread turn([&] {
        auto answer = chat_turn::run_streaming_turn(app.events(), conversation, std::string("t-1"), chat_turn::TurnKind::Hosted, [&](std::stop_token) -> Result<json> {
            const std::vector<std::string> words{"é ", "日本 ", "\"q\" ", "a\nb ", "🙂"};
            // Streams on while the page drops and comes back, and some way past its return.
            std::size_t after = 0;
            for (std::size_t i = 0; after < 2000; ++i) {
                const std::string& word = words[i % words.size()];
                app.events().emit("chat-stream", json{{"conversation_id", conversation}, {"content", word + std::to_string(i)}, {"done", false}});
                streamed += word + std::to_string(i);
                if (i == 3000) half = true;
                if (resumed) ++after;
            }
            app.events().emit("chat-stream-done", json{{"conversation_id", conversation}, {"full_content", streamed}});
            return json(streamed);
        });
        EXPECT_TRUE(answer.has_value());
    });

    ResumePage page;
    page.conversation = conversation;
    while (!half) {
        page.read(first->take());
        std::this_thread::yield();
    }
    page.read(first->take());
    // The stream drops; what was streamed until the new one opens never reaches the page.
    fanout.unsubscribe(first);
    auto second = fanout.subscribe([] {});
    auto answer = resume_in(app, conversation);
    resumed = true;
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, (json{{"streaming", true}}));
    while (page.final_text.empty()) {
        page.read(second->take());
        std::this_thread::yield();
    }
    turn.join();

    EXPECT_FALSE(second->dropped());
    EXPECT_TRUE(page.resumed);
    EXPECT_GT(page.pieces_after_resume, 0u);
    EXPECT_EQ(page.text, streamed);
    EXPECT_EQ(page.final_text, streamed);
    // The reply ended: nothing is kept for it.
    EXPECT_EQ(resume_in(app, conversation).value(), (json{{"streaming", false}}));
    EXPECT_FALSE(app.events().resend_live_reply(conversation));
}

TEST(ResumeChatStream, ATurnThatEndsWithoutItsDoneLeavesNothingForTheNext) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    shell::EventFanout fanout(app.events(), shell::FanoutLimits{});
    const std::string conversation = "resume-failed-conv";
    auto reader = fanout.subscribe([] {});

    auto failed = chat_turn::run_streaming_turn(app.events(), conversation, std::string("t-1"), chat_turn::TurnKind::Local, [&](std::stop_token) -> Result<json> {
        app.events().emit("chat-stream", json{{"conversation_id", conversation}, {"content", "Half an answer"}, {"done", false}});
        return fail("The model went away.");
    });
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(app.events().resend_live_reply(conversation));

    auto next = chat_turn::run_streaming_turn(app.events(), conversation, std::string("t-2"), chat_turn::TurnKind::Local, [&](std::stop_token) -> Result<json> {
        app.events().emit("chat-stream", json{{"conversation_id", conversation}, {"content", "Fresh"}, {"done", false}});
        app.events().emit("chat-stream", json{{"conversation_id", "resume-other-conv"}, {"content", "not mine"}, {"done", false}});
        return resume_in(app, conversation);
    });
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(*next, (json{{"streaming", true}}));
    ResumePage page;
    page.conversation = conversation;
    page.read(reader->take());
    EXPECT_EQ(page.text, "Fresh");
    EXPECT_TRUE(page.resumed);
}

}  // namespace
}  // namespace qir::resume_chat_stream_test
