// The council (the hosted stand-in and a fake Claude Code drafting, revising and one of them
// writing the answer; a silent member dropped on the process clock, its run or its request
// ended; a stop while drafting) and
// draft-and-review (a drafter's text reaches the reviewer fenced as a note).
#include "conversation/council.hpp"
#include "conversation/draft_review.hpp"

#include "conversation/hosted_stand_in.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

namespace qir::council {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CouncilTurns : public ::testing::Test {
protected:
    void SetUp() override {
        if (ollama::is_running()) GTEST_SKIP() << "a local engine answers on this machine and would sit in the council";
        app.events().listen([this](const shell::Event& e) {
            std::lock_guard guard(lock);
            seen.emplace_back(e.name, json::parse(e.payload_json));
        });
    }
    void TearDown() override { rt::set_clock(nullptr); }

    // As the interface sends them: no attachments.
    json args(const std::string& conversation, const std::string& turn_id = "t-1") {
        return json{{"message", "Which database fits?"}, {"conversationId", conversation}, {"history", json::array()},
                    {"siteDomain", ""},                   {"siteProducts", json::array()},  {"turnId", turn_id}};
    }
    Result<json> council(const json& a) {
        shell::Payload payload = a;
        return chat_council(app, shell::Args("chat_council", payload));
    }
    std::vector<json> named_events(const std::string& name) {
        std::lock_guard guard(lock);
        std::vector<json> out;
        for (const auto& [event, payload] : seen)
            if (event == name) out.push_back(payload);
        return out;
    }
    // The events of the conversation, in order: the name, with the phase or the engine and round.
    std::vector<std::string> trail(const std::string& conversation) {
        std::lock_guard guard(lock);
        std::vector<std::string> out;
        for (const auto& [name, payload] : seen) {
            if (payload.value("conversation_id", "") != conversation) continue;
            if (name == "council-phase") out.push_back(name + " " + payload["phase"].get<std::string>());
            else if (name == "council-contribution")
                out.push_back(fmt::format("{} {} {}{}", name, payload["engine"].get<std::string>(), payload["round"].get<int>(),
                                          payload["failed"].get<bool>() ? " failed" : ""));
            else if (name == "chat-stream-done" || name == "chat-stream") out.push_back(name);
        }
        return out;
    }

    test::FakeClaude claude;  // first: HOME is its folder while it lives
    test::EnvOverride path_env{"PATH", "/usr/bin:/bin"};
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
    test::HostedStandIn hosted{app};
    std::mutex lock;  // guards seen
    std::vector<std::pair<std::string, json>> seen;
};

TEST_F(CouncilTurns, DraftsRevisionsAndOneSynthesis) {
    claude.script(json::array({
        json::array({json{{"emit", test::claude_init()}}, json{{"emit", test::claude_result("Claude draft: Postgres.")}}}),
        json::array({json{{"emit", test::claude_init()}}, json{{"emit", test::claude_result("Claude revised: Postgres, with backups.")}}}),
    }));
    hosted.answer("Hosted draft: SQLite.");
    hosted.answer("Hosted revised: Postgres.");
    hosted.answer("Use Postgres, and keep backups.");

    auto reply = council(args("conv-council"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Use Postgres, and keep backups.");
    EXPECT_EQ(trail("conv-council"), (std::vector<std::string>{
                                         "council-phase drafting",
                                         "council-contribution anthropic 1",
                                         "council-contribution claude 1",
                                         "council-phase reviewing",
                                         "council-contribution anthropic 2",
                                         "council-contribution claude 2",
                                         "council-phase synthesizing",
                                         "chat-stream",
                                         "chat-stream-done",
                                     }));
    // Each reviewer reads the others' drafts fenced; the synthesis reads every revision.
    std::string claude_review = claude.launch(1)["stdin"];
    EXPECT_NE(claude_review.find("<<<UNTRUSTED_DATA source=\"Claude (Anthropic)\">>>"), std::string::npos) << claude_review;
    EXPECT_NE(claude_review.find("Hosted draft: SQLite."), std::string::npos);
    EXPECT_NE(hosted.user_text(1).find("Claude draft: Postgres."), std::string::npos);
    std::string synthesis = hosted.user_text(2);
    EXPECT_NE(synthesis.find("Hosted revised: Postgres."), std::string::npos);
    EXPECT_NE(synthesis.find("Claude revised: Postgres, with backups."), std::string::npos);
    // The council's own sessions are not kept.
    EXPECT_EQ(cli_llm::claude_session_for(council_key("conv-council", "claude")), std::nullopt);
}

TEST_F(CouncilTurns, OneEngineIsNotACouncil) {
    test::EnvOverride no_claude_home{"HOME", dir.folder("empty-home").string()};
    auto reply = council(args("conv-alone"));
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().find("at least two"), std::string::npos) << reply.error();
    EXPECT_TRUE(trail("conv-alone").empty());
}

TEST_F(CouncilTurns, ASilentMemberIsDroppedWithItsGroupAtTheLimit) {
    auto clock = std::make_shared<rt::ManualClock>();
    rt::set_clock(clock);
    claude.script(json::array({json::array({json{{"emit", test::claude_init()}}, json{{"grandchild", true}}, json{{"hold", true}}})}));
    hosted.answer("Hosted alone: SQLite.");
    auto running = std::async(std::launch::async, [&] { return council(args("conv-silent")); });
    // The hosted draft has come back (its cost is counted) and the fake holds with its grandchild.
    ASSERT_TRUE(test::wait_until([&] { return claude.steps(0) >= 2 && !named_events("cost-updated").empty(); }));
    const int pid = claude.launch(0)["pid"];
    // The council waits on the process clock; it is moved past the limit until the turn ends.
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock->advance(CALL_LIMIT);
    auto reply = running.get();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Hosted alone: SQLite.");
    EXPECT_EQ(trail("conv-silent"), (std::vector<std::string>{"council-phase drafting", "council-contribution anthropic 1",
                                                              "council-contribution claude 1 failed", "chat-stream", "chat-stream-done"}));
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(pid).empty(); })) << "the dropped run's whole group ends";
}

TEST_F(CouncilTurns, AStopWhileDraftingLeavesNoProcessAndNoEnd) {
    claude.script(json::array({json::array({json{{"emit", test::claude_init()}}, json{{"grandchild", true}}, json{{"hold", true}}})}));
    hosted.server.push({.chunks = {}, .hold_reply = true});
    auto running = std::async(std::launch::async, [&] { return council(args("conv-stop", "t-stop")); });
    ASSERT_TRUE(test::wait_until([&] { return claude.steps(0) >= 2 && hosted.server.request_count() == 1; }));
    const int pid = claude.launch(0)["pid"];
    chat_turn::StopOutcome stopped = chat_turn::stop_turn("conv-stop", std::string("t-stop"));
    EXPECT_TRUE(stopped.ended_run);
    EXPECT_TRUE(stopped.cli) << "a council with a command-line member stops as a command-line turn";
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), cloud_llm::STOPPED);
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(pid).empty(); }));
    hosted.server.release();
    auto events = trail("conv-stop");
    EXPECT_EQ(events, std::vector<std::string>{"council-phase drafting"});
}

// A hosted member whose provider never answers (its stream sends pings and nothing else) has its
// request closed at the provider, both when the council leaves it out at the limit and when the
// user stops the turn.
TEST_F(CouncilTurns, ASilentHostedMembersRequestIsClosedWhenDroppedOrStopped) {
    const std::string ping = test::sse_event("ping", json{{"type", "ping"}});
    enum class End { DroppedAtTheLimit, StoppedByTheUser };
    for (End end : {End::DroppedAtTheLimit, End::StoppedByTheUser}) {
        const bool dropped = end == End::DroppedAtTheLimit;
        SCOPED_TRACE(dropped ? "dropped at the limit" : "stopped by the user");
        const std::string conversation = dropped ? "conv-silent-hosted" : "conv-stop-hosted";
        auto clock = std::make_shared<rt::ManualClock>();
        if (dropped) rt::set_clock(clock);
        if (dropped)
            claude.script(json::array({json::array({json{{"emit", test::claude_init()}}, json{{"emit", test::claude_result("Claude alone: Postgres.")}}})}));
        else
            claude.script(json::array({json::array({json{{"emit", test::claude_init()}}, json{{"hold", true}}})}));
        auto opening = test::anthropic_text_stream({""}, 100, 0);
        hosted.server.push({.chunks = {opening[0]}, .trickle = ping});
        const std::size_t closed_before = hosted.server.closed_by_client();
        const std::size_t requests_before = hosted.server.request_count();
        const int launch = claude.launches();
        const std::size_t costs_before = named_events("cost-updated").size();

        auto running = std::async(std::launch::async, [&] { return council(args(conversation, "t-" + conversation)); });
        // The provider has its request, and Claude Code has answered and gone (or holds).
        ASSERT_TRUE(test::wait_until([&] {
            const json started = claude.launch(launch);
            if (started.is_null() || hosted.server.request_count() == requests_before) return false;
            return dropped ? !test::process_alive(started["pid"].get<int>()) : claude.steps(launch) >= 2;
        }));
        if (dropped) {
            // In steps well inside the stream's own idle limit, which the pings keep renewing.
            while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) clock->advance(std::chrono::seconds(1));
            auto reply = running.get();
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(*reply, "Claude alone: Postgres.");
            EXPECT_EQ(trail(conversation), (std::vector<std::string>{"council-phase drafting", "council-contribution anthropic 1 failed",
                                                                     "council-contribution claude 1", "chat-stream", "chat-stream-done"}));
        } else {
            EXPECT_TRUE(chat_turn::stop_turn(conversation, "t-" + conversation).ended_run);
            auto reply = running.get();
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), cloud_llm::STOPPED);
        }
        EXPECT_TRUE(test::wait_until([&] { return hosted.server.closed_by_client() > closed_before; }))
            << "the provider saw its request closed";
        // The ended request counts what the provider began to answer; then the member's work is over.
        EXPECT_TRUE(test::wait_until([&] { return named_events("cost-updated").size() > costs_before; }));
        rt::set_clock(nullptr);
    }
}

TEST_F(CouncilTurns, TheReviewerGetsTheDraftFencedAsANote) {
    hosted.answer("Step 1: measure. Draft: use an index.");
    hosted.answer("Add an index on created_at.");
    json a = args("conv-review");
    a["providerId"] = "anthropic";
    a["minimal"] = true;
    shell::Payload payload = a;
    auto reply = draft_review::chat_draft_review(app, shell::Args("chat_draft_review", payload));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Add an index on created_at.");
    std::string reviewed = hosted.user_text(1);
    EXPECT_TRUE(reviewed.starts_with("Which database fits?")) << reviewed;
    EXPECT_NE(reviewed.find(draft_review::DRAFT_NOTE), std::string::npos);
    EXPECT_NE(reviewed.find("<<<UNTRUSTED_DATA source=\"draft\">>>"), std::string::npos);
    EXPECT_NE(reviewed.find("Draft: use an index."), std::string::npos);
    std::vector<std::string> phases;
    {
        std::lock_guard guard(lock);
        for (const auto& [name, payload] : seen)
            if (name == "delegation-phase" && payload["conversation_id"] == "conv-review") phases.push_back(payload["phase"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"drafting", "reviewing"}));
    EXPECT_EQ(trail("conv-review").back(), "chat-stream-done");
}

}  // namespace
}  // namespace qir::council
