// Stop through the real program (--headless) and its bridge: a Codex turn whose tool left a
// process holding its standard error after its output ended, and a council whose hosted member
// never answers. Each ends stopped, with its processes and its request ended and no end event.
#include "engines/hosted/ollama.hpp"

#include "support/app_process.hpp"
#include "support/event_stream.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>

#include <signal.h>

namespace qir {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The program in the fake Claude Code's home (its `claude` is in ~/.local/bin), with the
// stand-ins of `bin` first on PATH.
class StopThroughTheBridge : public ::testing::Test {
protected:
    void start(std::vector<std::string> env = {}) {
        fs::create_directories(bin);
        env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
        // The fake Claude Code's script, records and SDK, which the program's environment lacks.
        for (const char* name : {"FAKE_CLAUDE_SCRIPT", "FAKE_CLAUDE_RECORD", "FAKE_CLAUDE_SDK_DIR"}) env.push_back(fmt::format("{}={}", name, std::getenv(name)));
        app = std::make_unique<test::AppProcess>(claude.home(), std::vector<std::string>{}, std::string{}, test::Launch{.env = env});
        ASSERT_TRUE(app->wait_ready()) << app->output();
        stream.emplace(app->port(), app->key());
    }

    // The turn as the interface starts it, answered on the future.
    std::future<test::HttpAnswer> start_turn(const std::string& command, json args) {
        args.update(json{{"message", "Which database fits?"}, {"conversationId", CONVERSATION}, {"turnId", TURN}, {"history", json::array()},
                         {"siteDomain", ""}, {"siteProducts", json::array()}, {"attachments", json::array()}});
        return std::async(std::launch::async, [this, command, args] { return app->invoke(command, args.dump()); });
    }

    // Stops the turn and waits for its answer, which is no reply; what it says.
    std::string stop_the_turn(std::future<test::HttpAnswer>& answered) {
        auto stopped = app->invoke("stop_chat_turn", json{{"conversationId", CONVERSATION}, {"turnId", TURN}}.dump());
        EXPECT_EQ(stopped.status, 200) << stopped.body;
        EXPECT_EQ(stopped.json()["endedRun"], true) << stopped.body;
        if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "Stop did not end the turn";
            return "";
        }
        auto reply = answered.get();
        EXPECT_NE(reply.status, 200) << reply.body;
        return reply.body;
    }

    std::vector<std::string> event_names() {
        std::vector<std::string> names;
        for (const auto& [name, payload] : stream->of(CONVERSATION)) names.push_back(name);
        return names;
    }

    static constexpr const char* CONVERSATION = "conv-stop";
    static constexpr const char* TURN = "turn-stop";
    test::FakeClaude claude;  // first: HOME is its folder while it lives
    test::TempDir dir;
    fs::path bin = dir.path() / "bin";
    std::unique_ptr<test::AppProcess> app;
    std::optional<test::EventStream> stream;
};

// The mend for a Codex turn that went on after Stop once its tool's output had ended: the wait
// for standard error, which a process the tool left in a session of its own holds, hears the
// stop, and the stopped turn ends as stopped (not as a tool that was killed) with no end event.
// The tool itself waits for that process, so only the stop can end the turn.
TEST_F(StopThroughTheBridge, ACodexTurnStoppedAfterItsOutputEndedEndsStopped) {
    const fs::path tool_pid = dir.path() / "codex.pid", holder_pid = dir.path() / "holder.pid";
    test::write_script(bin / "codex", fmt::format(R"(if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then echo '[]'; exit 0; fi
cat > /dev/null
echo $$ > "{0}"
printf 'answer'
exec >&-
setsid sleep 1000 > /dev/null &
echo $! > "{1}.tmp"; mv "{1}.tmp" "{1}"
wait
)",
                                                  tool_pid.string(), holder_pid.string()));
    start();
    auto answered = start_turn("chat_cli", json{{"engine", "codex"}, {"model", ""}, {"effort", "auto"}});
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(holder_pid); })) << app->output();
    ASSERT_TRUE(stream->wait_for_in(CONVERSATION, "chat-stream"));
    const int group = std::stoi(test::read_file(tool_pid)), holder = std::stoi(test::read_file(holder_pid));

    const std::string said = stop_the_turn(answered);
    // The holder is of another session, which the tool's group does not take with it; the turn
    // does not wait for it.
    const bool ended = test::wait_until([&] { return test::processes_in_group(group).empty(); });
    ::kill(holder, SIGKILL);
    EXPECT_TRUE(ended) << "the tool's group ends with the turn";
    EXPECT_EQ(said, "\"Stopped.\"") << "the turn ends as stopped, not as a tool that was killed";
    const auto names = event_names();
    EXPECT_NE(std::ranges::find(names, "chat-stream"), names.end());
    EXPECT_EQ(std::ranges::find(names, "chat-stream-done"), names.end()) << "a stopped turn sends no end event";
}

// The mend for a council member whose request went on after Stop: the hosted member's provider
// never answers (its stream sends pings only), Claude Code holds; the stop closes the request
// at the provider, ends Claude Code's group, and no end event follows.
TEST_F(StopThroughTheBridge, ACouncilStoppedWhileAMemberNeverAnswersClosesItsRequest) {
    if (ollama::is_running()) GTEST_SKIP() << "a local engine answers on this machine and would sit in the council";
    test::KeyringSession keyring{claude.home()};
    ASSERT_EQ(keyring.failure(), "");
    ASSERT_EQ(keyring.store_vault(json{{"cloud.anthropic.api_key", "sk-ant-council-key-0123456789"}}.dump()), "");
    test::FakeLlmServer provider;
    const fs::path data_dir = claude.home() / "data" / "com.torvan.qirdesktop";
    fs::create_directories(data_dir);
    test::write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", provider.url("/v1/messages")}}.dump());
    provider.push({.chunks = {test::anthropic_text_stream({""}, 100, 0)[0]}, .trickle = test::sse_event("ping", json{{"type", "ping"}})});
    claude.script(json::array({json::array({json{{"emit", test::claude_init()}}, json{{"grandchild", true}}, json{{"hold", true}}})}));

    start({"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()});
    auto answered = start_turn("chat_council", json::object());
    ASSERT_TRUE(test::wait_until([&] { return claude.steps(0) >= 3 && provider.request_count() == 1; }))
        << (answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? answered.get().body : app->output());
    const int group = claude.launch(0)["pid"];
    const std::size_t closed_before = provider.closed_by_client();

    stop_the_turn(answered);
    EXPECT_TRUE(test::wait_until([&] { return provider.closed_by_client() > closed_before; })) << "the provider saw its request closed";
    EXPECT_TRUE(test::wait_until([&] { return test::processes_in_group(group).empty(); }));
    EXPECT_FALSE(test::process_alive(claude.launch(0)["grandchild"]));
    const auto names = event_names();
    EXPECT_EQ(std::ranges::find(names, "chat-stream-done"), names.end()) << "a stopped turn sends no end event";
    EXPECT_EQ(provider.request_count(), 1u);
}

}  // namespace
}  // namespace qir
