// Automation runs against real peers: a SQLCipher database, the fake platform for e-mail and
// reports, Python's http.server and a silent loopback peer for webhooks.
#include "workflows/automation_world.hpp"

#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "turns/run_scope.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

extern char** environ;

namespace qir::automations {
namespace {

using nlohmann::json;

// `python3 -m http.server` on a free loopback port: GET lists a folder, POST answers 501.
class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::filesystem::path& root) : m_port(test::free_port()) {
        std::vector<std::string> args = {"/usr/bin/python3", "-m", "http.server", std::to_string(m_port),
                                         "--bind", "127.0.0.1", "--directory", root.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
        const auto deadline = std::chrono::steady_clock::now() + test::TASK_WAIT;
        while (m_pid > 0 && !accepting() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~PythonHttpServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    bool accepting() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(m_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return ok;
    }
    int m_port;
    pid_t m_pid = -1;
};

class AutomationRuns : public test::AutomationWorld {
protected:
    Result<json> run(const std::string& id) { return call(automation_commands::run_automation, "run_automation", {{"id", id}}); }
    // The one action's result or error text of a run of an automation with that action.
    std::string action_outcome(const json& action) {
        auto run_result = run(create_with(json::array({action})));
        EXPECT_TRUE(run_result) << run_result.error();
        if (!run_result || (*run_result)["actions"].empty()) return "?";
        const auto& first = (*run_result)["actions"][0];
        return first.value("result", first.value("error", std::string("?")));
    }
    std::vector<json> run_events() {
        std::vector<json> out;
        for (const auto& e : events_named("automation-run")) out.push_back(json::parse(e.payload_json));
        return out;
    }
    // Records what reaches the engines instead of running one.
    std::vector<EngineRequest> seen_requests;
    std::string engine_reply = "engine reply";
    std::optional<std::string> engine_error;
    void install_engine_double() {
        auto seam = std::make_shared<EngineSeam>();
        seam->call = [this](shell::App&, const EngineRequest& request, std::stop_token) -> Result<std::string> {
            seen_requests.push_back(request);
            EXPECT_EQ(run_scope::unattended_runs.load(), 1u) << "an automation's run counts as unattended";
            if (engine_error) return fail(*engine_error);
            return engine_reply;
        };
        app.state().manage<EngineSeam>(seam);
    }
};

TEST_F(AutomationRuns, ARunWithoutActionsCompletesAndIsAnnouncedTwice) {
    auto id = create_with(json::array());
    auto result = run(id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["status"], "completed");
    EXPECT_EQ((*result)["actions"], json::array());
    EXPECT_EQ((*result)["error"], nullptr);
    const std::string run_id = (*result)["run_id"];
    EXPECT_EQ(text("SELECT status || result_json || (completed_at IS NOT NULL) FROM automation_runs WHERE id = '" + run_id + "'"),
              "completed[]1");
    EXPECT_EQ(text("SELECT run_count || (last_run IS NOT NULL) FROM automations"), "11");

    auto events = run_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], json({{"automation_id", id}, {"run_id", run_id}, {"status", "running"}}));
    EXPECT_EQ(events[1], json({{"automation_id", id}, {"result", *result}, {"run_id", run_id}, {"status", "completed"}}));
    EXPECT_EQ(run("nobody").error(), "Automation not found: Query returned no rows");
    EXPECT_EQ(run_events().size(), 2u);
}

TEST_F(AutomationRuns, TheFirstFailingActionStopsTheRun) {
    auto id = create_with(json::array({{{"type", "notification"}, {"config", {{"title", "one"}}}},
                                       {{"type", "Webhook"}, {"config", {{"url", "http://127.0.0.1:9/"}}}},
                                       {{"type", "notification"}, {"config", {{"title", "three"}}}}}));
    auto result = run(id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["status"], "failed");
    EXPECT_EQ((*result)["error"], "Unknown action type: Webhook");
    ASSERT_EQ((*result)["actions"].size(), 2u);
    EXPECT_EQ((*result)["actions"][1],
              json({{"action_index", 1}, {"action_type", "Webhook"}, {"error", "Unknown action type: Webhook"}, {"status", "error"}}));
    EXPECT_EQ(notifier->taken(), (std::vector<std::pair<std::string, std::string>>{{"one", "Automation triggered"}}));
    EXPECT_EQ(text("SELECT status || '|' || error FROM automation_runs"), "failed|Unknown action type: Webhook");
    EXPECT_EQ(text("SELECT result_json FROM automation_runs"), (*result)["actions"].dump());
    EXPECT_EQ(text("SELECT run_count FROM automations"), "1");
    EXPECT_EQ(text("SELECT group_concat(target || ':' || outcome || ':' || detail, ',') FROM "
                   "(SELECT * FROM audit_log WHERE action_type = 'automation_action' ORDER BY id)"),
              "notification:success:,Webhook:error:Unknown action type: Webhook");
}

TEST_F(AutomationRuns, NotificationsTakeTheirDefaultsOnlyWhenAbsent) {
    EXPECT_EQ(action_outcome({{"type", "notification"}, {"config", nullptr}}), "Notification sent: QIR Automation");
    EXPECT_EQ(action_outcome({{"type", "notification"}, {"config", {{"title", ""}, {"message", "m"}}}}), "Notification sent: ");
    EXPECT_EQ(notifier->taken(), (std::vector<std::pair<std::string, std::string>>{{"QIR Automation", "Automation triggered"},
                                                                                  {"", "m"}}));
}

TEST_F(AutomationRuns, AnAiTaskRunsItsTextOnTheActiveEngineAsAnUnattendedRun) {
    install_engine_double();
    struct Case {
        json config;
        std::string sent;  // empty: the action fails before the engine
    } cases[] = {
        {{{"prompt", "Sum up"}, {"goal", "one line"}}, "Sum up\n\nGoal: one line"},
        {{{"prompt", ""}, {"goal", "only the goal"}}, "only the goal"},
        {{{"prompt", 5}}, ""},
        {json::array({"prompt"}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        seen_requests.clear();
        auto outcome = action_outcome({{"type", "ai_task"}, {"config", c.config}});
        if (c.sent.empty()) {
            EXPECT_EQ(outcome, "AI task requires a prompt or goal");
            EXPECT_TRUE(seen_requests.empty());
            continue;
        }
        EXPECT_EQ(outcome, "engine reply");
        ASSERT_EQ(seen_requests.size(), 1u);
        EXPECT_EQ(seen_requests[0].prompt, c.sent);
        EXPECT_TRUE(seen_requests[0].origin.starts_with("auto-")) << seen_requests[0].origin;
        EXPECT_FALSE(seen_requests[0].may_change_files);
        EXPECT_FALSE(seen_requests[0].engine);
        EXPECT_FALSE(seen_requests[0].system.empty());
    }
    EXPECT_EQ(run_scope::unattended_runs.load(), 0u);
}

TEST_F(AutomationRuns, TheAuditKeepsTheFirst200CharactersOfALongError) {
    install_engine_double();
    engine_error = std::string(300, 'a') + std::string(200, 'b');
    auto result = run(create_with(json::array({{{"type", "ai_task"}, {"config", {{"goal", "g"}}}}})));
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["error"], *engine_error);
    EXPECT_EQ(text("SELECT error FROM automation_runs"), *engine_error);
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action_type = 'automation_action'"), std::string(200, 'a'));
}

TEST_F(AutomationRuns, WebhooksAgainstPythonsHttpServer) {
    std::filesystem::create_directories(dir.path() / "site");
    PythonHttpServer server(dir.path() / "site");
    auto hook = [&](const json& config) { return action_outcome({{"type", "webhook"}, {"config", config}}); };
    const auto url = server.url("/");
    EXPECT_EQ(hook({{"url", url}, {"method", "GET"}}), "Webhook " + url + " returned 200 OK");
    auto post = hook({{"url", url}, {"body", "not json"}});
    EXPECT_TRUE(post.starts_with("Webhook " + url + " returned 501 Not Implemented: <!DOCTYPE")) << post;
    EXPECT_TRUE(hook({{"url", url}, {"method", "get"}}).starts_with("Webhook " + url + " returned 501")) << "only GET is GET";
    auto missing = hook({{"url", server.url("/missing")}, {"method", "GET"}});
    EXPECT_TRUE(missing.starts_with("Webhook " + server.url("/missing") + " returned 404 Not Found: <!DOCTYPE")) << missing;
    EXPECT_EQ(hook({{"url", ""}}), "Webhook URL not configured");
    auto file = hook({{"url", "file:///etc/passwd"}, {"method", "GET"}});
    EXPECT_TRUE(file.starts_with("Webhook request failed: ")) << file;
}

// A refusal with 48 MiB of body: only its start is read, and the run's answer, its stored
// error and its event carry that start and no more.
TEST_F(AutomationRuns, AHugeWebhookReplyIsCutToItsStart) {
    test::FakeLlmServer peer;
    std::vector<std::string> chunks(48, std::string(1024 * 1024, 'r'));
    peer.push({.status = 500, .content_type = "text/plain", .chunks = std::move(chunks)});
    const std::string url = peer.url("/hook");
    auto id = create_with(json::array({{{"type", "webhook"}, {"config", {{"url", url}}}}}));
    auto result = run(id);
    ASSERT_TRUE(result) << result.error();
    const std::string expected = "Webhook " + url + " returned 500 Internal Server Error: " + std::string(WEBHOOK_BODY_LIMIT, 'r');
    EXPECT_EQ((*result)["error"], expected);
    EXPECT_EQ((*result)["actions"][0]["error"], expected);
    EXPECT_EQ(text("SELECT error FROM automation_runs"), expected);
    EXPECT_EQ(text("SELECT length(result_json) < 10000 FROM automation_runs"), "1");
    auto events = run_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["result"], *result);
    EXPECT_LT(events[1].dump().size(), 10000u);
}

TEST_F(AutomationRuns, AWebhookPeerThatNeverAnswersFailsAfterThirtySeconds) {
    test::FakeLlmServer silent;
    test::ScriptedReply never;
    never.hold_reply = true;
    silent.push(never);
    auto id = create_with(json::array({{{"type", "webhook"}, {"config", {{"url", silent.url("/hook")}}}}}));
    auto running = std::async(std::launch::async, [&] { return run(id); });
    ASSERT_TRUE(silent.wait_until_holding());
    clock->advance(std::chrono::seconds(29));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(running.wait_for(test::TASK_WAIT), std::future_status::ready);
    auto result = running.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["error"], "Webhook request failed: operation timed out after 30000 ms");
    silent.release();
}

TEST_F(AutomationRuns, EmailAndReportGoThroughThePlatform) {
    sign_in();
    platform.reply("POST", "/api/qir/automations/send-email/", test::PlatformReply::json(200, {{"ok", true}}));
    EXPECT_EQ(action_outcome({{"type", "email"}, {"config", {{"to", "ada@example.com"}}}}), "Email sent to ada@example.com");
    auto sent = platform.requests_to("POST", "/api/qir/automations/send-email/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(), json({{"subject", "QIR Automation"}, {"template", "custom"}, {"to", "ada@example.com"}}));
    EXPECT_EQ(action_outcome({{"type", "email"}, {"config", {{"subject", "s"}}}}), "Email recipient not configured");
    EXPECT_EQ(platform.requests_to("POST", "/api/qir/automations/send-email/").size(), 1u) << "no request without a recipient";

    platform.reply("POST", "/api/qir/automations/generate-report/", test::PlatformReply::json(200, {}));
    EXPECT_EQ(action_outcome({{"type", "report"}, {"config", {{"format", ""}}}}), "Report 'weekly_summary' generated ()");
    EXPECT_EQ(platform.requests_to("POST", "/api/qir/automations/generate-report/")[0].json(),
              json({{"format", ""}, {"report_type", "weekly_summary"}}));
}

TEST_F(AutomationRuns, AReportThePlatformDidNotMakeFailsWhateverItsFormat) {
    sign_in();
    platform.reply("POST", "/api/qir/automations/generate-report/", test::PlatformReply::json(503, {{"detail", "down"}}));
    for (const json& config : {json::object(), json({{"format", "pdf"}, {"report_type", "leads"}})}) {
        SCOPED_TRACE(config.dump());
        auto outcome = action_outcome({{"type", "report"}, {"config", config}});
        EXPECT_TRUE(outcome.starts_with("Report generation failed: ")) << outcome;
    }
    EXPECT_TRUE(notifier->taken().empty()) << "no notification claims a report that was never made";
    EXPECT_EQ(count("automation_runs", "status = 'failed'"), "2");
}

}  // namespace
}  // namespace qir::automations
