// Background prompts on the active engine: which route each engine name takes, against the
// fake Ollama and hosted servers.
#include "workflows/automation_world.hpp"

#include "storage/memory_vault.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_llm_server.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>

#include <fstream>
#include <future>

namespace qir::automations {
namespace {

using nlohmann::json;

class EngineRoutes : public test::AutomationWorld {
protected:
    void set_active(const json& settings) { ASSERT_TRUE(settings::write_string(app, "qir_settings", settings.dump())); }
    Result<std::string> prompt(std::optional<std::string> engine = std::nullopt, std::string origin = "auto-1",
                               std::stop_token stop = {}) {
        EngineRequest request;
        request.engine = std::move(engine);
        request.system = "You are QIR.";
        request.prompt = "Summarise";
        request.origin = std::move(origin);
        return run_with_active_engine_at(app, request, std::move(stop), server.url(""));
    }
    test::FakeLlmServer server;
};

TEST_F(EngineRoutes, WithoutSettingsTheLocalModelAnswersWithTheEngineTools) {
    server.serve_ollama({{.name = "qwen3.5:9b"}});
    server.push({200, "application/x-ndjson", test::ollama_chat_lines({{.content = "Done."}}), false, {}});
    EXPECT_EQ(prompt().value(), "Done.");
    auto requests = server.requests();
    auto chat = std::ranges::find_if(requests, [](const auto& r) { return r.path == "/api/chat"; });
    ASSERT_NE(chat, requests.end());
    auto body = chat->json();
    EXPECT_EQ(body["model"], "qwen3.5:9b");
    EXPECT_EQ(body["messages"][0], json({{"role", "system"}, {"content", "You are QIR."}}));
    EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "Summarise"}}));
    EXPECT_FALSE(body["tools"].empty()) << "the engine tool list goes with the local route";
    EXPECT_EQ(run_scope::unattended_runs.load(), 0u);
}

TEST_F(EngineRoutes, HostedRoutesNeedTheirKeyAndAnAddressOfTheirOwn) {
    set_active({{"activeEngine", "openai"}});
    EXPECT_EQ(prompt().error(),
              "No API key configured for openai. Configure it in Settings, or switch to a CLI or local engine.");
    test::install_memory_vault(json{{"cloud.custom.api_key", "sk-custom"}, {"cloud.openai.api_key", "sk-oai"}}.dump());
    set_active({{"activeEngine", "custom"}});
    EXPECT_EQ(prompt().error(), "The custom provider has no address yet. Add its base URL in Settings → Cloud LLM.")
        << "a custom key never goes to OpenAI";
    EXPECT_EQ(server.request_count(), 0u);

    ASSERT_TRUE(settings::write_string(app, "cloud_openai_base_url", server.url("/v1/chat/completions")));
    ASSERT_TRUE(settings::write_string(app, "cloud_openai_model", "gpt-test"));
    set_active({{"activeEngine", "openai"}});
    server.push({200, "text/event-stream", test::openai_text_stream({"Hosted ", "answer"}, 10, 2), false, {}});
    EXPECT_EQ(prompt().value(), "Hosted answer");
    ASSERT_EQ(server.request_count(), 1u);
    auto sent = server.requests()[0];
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-oai");
    EXPECT_EQ(sent.json()["model"], "gpt-test");
    EXPECT_FALSE(sent.json()["tools"].empty());
}

TEST_F(EngineRoutes, OtherNamesGoToTheAgentCommandLineRoute) {
    struct Case {
        json settings;
        std::optional<std::string> override_engine;
        std::string engine;  // the name the refusal names
    } cases[] = {
        {{{"activeEngine", "Ollama"}}, std::nullopt, "Ollama"},
        {{{"activeEngine", "codex "}}, std::string("   "), "codex "},
        {{{"activeEngine", "ollama"}}, std::string(" codex"), " codex"},
        {{{"activeEngine", ""}}, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        set_active(c.settings);
        EXPECT_EQ(prompt(c.override_engine).error(), fmt::format("Unknown command-line engine '{}'.", c.engine));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(EngineRoutes, AnAgentEngineGetsBothPromptsAndWritesOnlyOutsideRemoteJobs) {
    // A copilot of the test's own on PATH: it writes down its arguments and what it read.
    auto bin = dir.path() / "agent-bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "copilot");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir.path() / "copilot-args").string() << "'\ncat > '"
               << (dir.path() / "copilot-stdin").string() << "'\nprintf 'copilot answer'\n";
    }
    std::filesystem::permissions(bin / "copilot", std::filesystem::perms::owner_all);
    test::EnvOverride path("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    set_active({{"activeEngine", "copilot"}});
    struct Case {
        std::string origin;
        bool writable;
        const char* write_arg;  // the switch that says whether it may write
    } cases[] = {{"auto-5", true, "--allow-tool=write"}, {"auto-6", false, "--deny-tool=write"}, {"remote-job-77", true, "--deny-tool=write"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EngineRequest request;
        request.system = "You are QIR.";
        request.prompt = "Summarise";
        request.origin = c.origin;
        request.may_change_files = c.writable;
        auto reply = run_with_active_engine_at(app, request, {}, server.url(""));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, "copilot answer");
        std::ifstream args_in(dir.path() / "copilot-args");
        std::string args((std::istreambuf_iterator<char>(args_in)), {});
        EXPECT_NE(args.find(c.write_arg), std::string::npos) << args;
        std::ifstream stdin_in(dir.path() / "copilot-stdin");
        std::string sent((std::istreambuf_iterator<char>(stdin_in)), {});
        EXPECT_TRUE(sent.ends_with("You are QIR.\n\nSummarise")) << sent;
    }
    EXPECT_EQ(run_scope::unattended_runs.load(), 0u);
    EXPECT_EQ(run_scope::remote_job_runs.load(), 0u);
}

TEST_F(EngineRoutes, ClaudeCodeGetsItsModelAndWritesOnlyOutsideRemoteJobs) {
    test::FakeClaude fake;
    auto finish = [](const json& init, const std::string& text) {
        return json::array({json{{"emit", init}}, json{{"emit", test::claude_result(text)}}});
    };
    fake.script(json::array({finish(test::claude_init("acceptEdits", {"Glob", "Grep", "Read", "Edit", "Write"}), "first"),
                             finish(test::claude_init(), "second")}));
    set_active({{"activeEngine", "claude"}});
    ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_model", "claude-test"));
    struct Case {
        std::string origin;
        std::string reply;
        bool may_write;
    } cases[] = {{"auto-8", "first", true}, {"remote-job-8", "second", false}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.origin);
        EngineRequest request;
        request.system = "You are QIR.";
        request.prompt = "Summarise";
        request.origin = c.origin;
        request.may_change_files = true;
        auto reply = run_with_active_engine_at(app, request, {}, server.url(""));
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, c.reply);
        auto record = fake.launch(static_cast<int>(i));
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(record["stdin"], "Summarise");
        EXPECT_EQ(record["system_prompt_file"]["text"], "You are QIR.");
        std::vector<std::string> cmdline = record["cmdline"];
        auto model = std::ranges::find(cmdline, "--model");
        ASSERT_NE(model, cmdline.end());
        EXPECT_EQ(*(model + 1), "claude-test");
        auto tools = std::ranges::find(cmdline, "--tools");
        ASSERT_NE(tools, cmdline.end());
        EXPECT_EQ((tools + 1)->find("Write") != std::string::npos, c.may_write) << *(tools + 1);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(EngineRoutes, BothCountersAreBackToZeroAfterADroppedRun) {
    server.serve_ollama({{.name = "qwen3.5:9b"}});
    server.push({200, "application/x-ndjson", {test::ollama_chat_lines({{.content = "Par"}})[0]}, true, {}});
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] { return prompt(std::nullopt, "remote-job-42", stop.get_token()); });
    ASSERT_TRUE(server.wait_until_holding());
    EXPECT_EQ(run_scope::remote_job_runs.load(), 1u);
    stop.request_stop();
    ASSERT_EQ(running.wait_for(test::TASK_WAIT), std::future_status::ready);
    EXPECT_FALSE(running.get());
    EXPECT_EQ(run_scope::remote_job_runs.load(), 0u);
    EXPECT_EQ(run_scope::unattended_runs.load(), 0u);
}

}  // namespace
}  // namespace qir::automations
