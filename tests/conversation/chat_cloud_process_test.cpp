// One hosted chat turn through the real program in --headless mode: its key in a private
// gnome-keyring, the model API a loopback stand-in. The model asks to write a file; the
// request reaches /events as "approval-requested", is approved through the bridge, the file
// is written inside the workspace, the next request carries the fenced result, and the turn
// ends with "chat-stream-done" and the cost.
#include "support/app_process.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

namespace qir {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

constexpr const char* PROCESS_KEY = "sk-ant-process-key-0123456789";

// The events of /events as they arrive, read on a thread of their own.
class EventStream {
public:
    EventStream(int port, std::string key) : m_client("127.0.0.1", port) {
        m_client.set_read_timeout(std::chrono::seconds(120));
        m_reader = std::thread([this, key] {
            m_client.Get("/events", {{"X-QIR-Key", key}}, [this](const char* data, size_t size) {
                std::lock_guard guard(m_lock);
                m_buffer.append(data, size);
                m_changed.notify_all();
                return !m_closing;
            });
        });
    }
    ~EventStream() {
        {
            std::lock_guard guard(m_lock);
            m_closing = true;
        }
        m_client.stop();
        m_reader.join();
    }
    // The payloads of every complete event of that name so far.
    std::vector<json> named(const std::string& name) {
        std::lock_guard guard(m_lock);
        return parse(name);
    }
    // Waits until `count` events of that name arrived.
    std::vector<json> wait_for(const std::string& name, std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(m_lock);
        m_changed.wait_for(guard, limit, [&] { return parse(name).size() >= count; });
        return parse(name);
    }

private:
    std::vector<json> parse(const std::string& name) const {
        std::vector<json> out;
        const std::string head = "event: " + name + "\ndata: ";
        for (std::size_t at = m_buffer.find(head); at != std::string::npos; at = m_buffer.find(head, at + 1)) {
            std::size_t start = at + head.size();
            std::size_t end = m_buffer.find('\n', start);
            if (end == std::string::npos) break;
            out.push_back(json::parse(m_buffer.substr(start, end - start), nullptr, false));
        }
        return out;
    }

    httplib::Client m_client;
    std::thread m_reader;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_buffer;
    bool m_closing = false;
};

TEST(ChatCloudProcess, AToolCallIsApprovedThroughTheBridgeAndTheTurnEnds) {
    test::TempDir dir;
    test::KeyringSession keyring{dir.path() / "home"};
    ASSERT_EQ(keyring.failure(), "");
    test::FakeLlmServer server;

    auto env = keyring.client_env();
    env["VAULT_ITEM"] = json{{"cloud.anthropic.api_key", PROCESS_KEY}}.dump();
    auto stored = test::run_program(
        {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
    ASSERT_EQ(stored.status, 0) << stored.errors;

    const auto home = dir.path() / "home";
    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    const auto work = dir.path() / "work";
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(work);
    // The model address is a protected setting: in place before the start, as after an owner-approved change.
    test::write_file(data_dir / "settings.json",
                     json{{"cloud_anthropic_base_url", server.url("/v1/messages")}, {"workspace_path", work.string()}}.dump());

    const std::string target = (work / "out" / "report.md").string();
    server.push({.chunks = test::anthropic_tool_stream(
                     "Writing the report.",
                     {test::ScriptedToolCall{"toolu_p", "qir_write_file", {"{\"path\": \"" + target.substr(0, 8), target.substr(8) + "\", ", "\"content\": \"# Report\"}"}}})});
    server.push({.chunks = test::anthropic_text_stream({" It is saved."}, 400, 6)});

    test::AppProcess app(home, {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    EventStream events(app.port(), app.key());

    json args{{"message", "Write the report"},
              {"conversationId", "conv-process"},
              {"history", json::array()},
              {"siteDomain", ""},
              {"siteProducts", json::array()},
              {"turnId", "turn-process-1"},
              {"attachments", json::array()},
              {"providerId", "anthropic"}};
    auto answered = std::async(std::launch::async, [&] { return app.invoke("chat_cloud", args.dump()); });

    auto requested = events.wait_for("approval-requested");
    ASSERT_EQ(requested.size(), 1u) << app.output();
    EXPECT_EQ(requested[0]["tool_name"], "qir_write_file");
    EXPECT_EQ(requested[0]["conversation_id"], "conv-process");
    EXPECT_EQ(requested[0]["input"], (json{{"path", target}, {"content", "# Report"}}));
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing runs before the approval";

    auto approved = app.invoke("approve_action", json{{"actionId", requested[0]["id"]}}.dump());
    ASSERT_EQ(approved.status, 200) << approved.body;

    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto reply = answered.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), "Writing the report. It is saved.");
    EXPECT_EQ(test::read_file(target), "# Report");

    ASSERT_EQ(server.request_count(), 2u);
    json first = server.requests()[0].json();
    EXPECT_THAT(first["system"].get<std::string>(), HasSubstr(work.string())) << "the prompt names the folders";
    EXPECT_FALSE(first["tools"].empty());
    json result = server.requests()[1].json()["messages"].back()["content"][0];
    EXPECT_EQ(result["tool_use_id"], "toolu_p");
    EXPECT_TRUE(result["content"].get<std::string>().starts_with("<<<UNTRUSTED_DATA source=\"tool:qir_write_file\">>>")) << result;

    auto done = events.wait_for("chat-stream-done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], (json{{"conversation_id", "conv-process"}, {"full_content", "Writing the report. It is saved."}}));
    EXPECT_EQ(events.wait_for("cost-updated", 2).size(), 2u);
    auto results = events.named("chat-tool-result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["is_error"], false);
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir
