// A recording sent to a stand-in hosted model with its key only in the vault, the proposal
// read out of the reply, and a proposal saved as a pack that lists, is pinned and runs.
#include "workflows/recorder.hpp"

#include "engines/hosted/cloud_llm_providers.hpp"
#include "packs/pack_world.hpp"
#include "packs/skills.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_stats.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"
#include "workflows/recorder_pack.hpp"
#include "workflows/workflow_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qir::recorder {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* RECORDER_TEST_KEY = "sk-ant-recorder-0123456789";

TEST(RecorderProposalText, FirstOpeningToLastClosingBrace) {
    const std::pair<std::string, std::string> cases[] = {
        {"Sure! Here it is:\n{\"name\": \"a\"}\nHope it helps.", "{\"name\": \"a\"}"},
        {"no object at all", "{}"},
        {"only an opening {", "{}"},
        {"only a closing }", "{}"},
        {"{\"a\":1} and {\"b\":2}", "{\"a\":1} and {\"b\":2}"},
    };
    for (const auto& [reply, text] : cases) EXPECT_EQ(proposal_json_text(reply), text) << reply;
    EXPECT_FALSE(json::accept(proposal_json_text("} backwards {")));
}

json recording(std::optional<std::string> ended_at = "2026-05-01T10:00:05+00:00") {
    json session{{"id", "rec-1"},
                 {"name", "Morning check"},
                 {"started_at", "2026-05-01T10:00:00+00:00"},
                 {"actions", {{{"timestamp", "2026-05-01T10:00:01+00:00"}, {"action_type", "app_switch"}, {"app_name", "XLogo"},
                               {"window_title", "xlogo"}, {"details", {{"from", ""}, {"to", "XLogo"}}}}}},
                 {"extra", "ignored"}};
    if (ended_at) session["ended_at"] = *ended_at;
    return session;
}

class RecorderGenerate : public test::PackWorld {
protected:
    void SetUp() override {
        PackWorld::SetUp();
        vault = test::install_memory_vault(json{{signing::SEED_ENTRY, test::RFC_SEED_2}, {"cloud.anthropic.api_key", RECORDER_TEST_KEY}}.dump());
        ASSERT_TRUE(settings::write_string(*app, "cloud_anthropic_base_url", server.url("/v1/messages")));
        ASSERT_TRUE(settings::write_string(*app, "cloud_openai_base_url", server.url("/v1/chat/completions")));
    }
    Result<json> generate(const json& session) {
        return call(recorder_generate_procedure, "recorder_generate_procedure", json{{"sessionJson", session.dump()}});
    }
    test::FakeLlmServer server;
};

TEST_F(RecorderGenerate, TheVaultKeyReachesTheModelAndTheProposalComesBack) {
    json proposal{{"name", "Check"}, {"description", "Opens the logo"}, {"trigger", "check the logo"},
                  {"steps", {{{"tool", "auto"}, {"input", json::object()}, {"description", "Open XLogo"}}}}};
    server.push({.chunks = test::anthropic_text_stream({"Here you go:\n", proposal.dump(), "\nDone."}, 10, 20)});
    auto generated = generate(recording(std::nullopt));  // no "ended_at": still a recording
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(*generated, proposal);

    ASSERT_EQ(server.request_count(), 1u);
    auto request = server.requests()[0];
    EXPECT_EQ(request.header("x-api-key"), RECORDER_TEST_KEY);
    json body = request.json();
    EXPECT_EQ(body["model"], cloud_llm::default_model("anthropic"));
    EXPECT_THAT(body["system"].get<std::string>(), StartsWith("You are QIR's workflow generator. Given a recorded sequence"));
    EXPECT_THAT(body["system"].get<std::string>(), HasSubstr("like system_automation, web search, etc."));
    const json& content = body["messages"][0]["content"];
    std::string user = content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
    EXPECT_THAT(user, StartsWith("Workflow name: Morning check\nRecorded actions:\n[\n  {\n    \"timestamp\": "
                                 "\"2026-05-01T10:00:01+00:00\",\n    \"action_type\": \"app_switch\",\n"));
}

TEST_F(RecorderGenerate, RepliesThatAreNoOneObject) {
    server.push({.chunks = test::anthropic_text_stream({"I could not find any steps."}, 1, 1)});
    EXPECT_EQ(generate(recording()).value(), json::object());
    server.push({.chunks = test::anthropic_text_stream({"{\"a\":1} or maybe {\"b\":2}"}, 1, 1)});
    EXPECT_THAT(generate(recording()).error(), StartsWith("Failed to parse procedure: "));
}

TEST_F(RecorderGenerate, SessionProviderAndKeyFailures) {
    json no_actions = recording();
    no_actions.erase("actions");
    EXPECT_EQ(generate(no_actions).error(), "Invalid session JSON: missing field `actions`");
    json bad_action = recording();
    bad_action["actions"][0].erase("details");
    EXPECT_EQ(generate(bad_action).error(), "Invalid session JSON: missing field `details`");

    // Another provider without a model goes out with "gpt-4o"; without its key nothing goes out.
    ASSERT_TRUE(settings::write_string(*app, "cloud_provider", "openai"));
    EXPECT_EQ(generate(recording()).error(), "No cloud API key configured");
    EXPECT_EQ(server.request_count(), 0u);
    vault = test::install_memory_vault(json{{"cloud.openai.api_key", "sk-openai-recorder"}}.dump());
    server.push({.content_type = "text/event-stream", .chunks = test::openai_text_stream({"{\"name\":\"x\"}"}, 1, 1)});
    ASSERT_TRUE(generate(recording()));
    EXPECT_EQ(server.requests().at(0).json()["model"], "gpt-4o");

    // A key left in the plain settings is not used.
    vault = test::install_memory_vault("{}");
    ASSERT_TRUE(settings::write_string(*app, "cloud_openai_api_key", "sk-in-settings"));
    EXPECT_EQ(generate(recording()).error(), "No cloud API key configured");
    EXPECT_EQ(server.request_count(), 1u);
}

class RecorderSave : public test::PackWorld {
protected:
    Result<json> save(const std::string& name, const json& proposal) {
        return call(recorder_save_as_skill, "recorder_save_as_skill", json{{"packName", name}, {"procedureJson", proposal.dump()}});
    }
};

TEST_F(RecorderSave, AProposalBecomesAPinnedIndexedPackThatRuns) {
    json proposal{{"name", "Logo check"},
                  {"description", "Looks at the logo"},
                  {"steps", {{{"tool", "auto"}, {"input", {{"x", 1}}}, {"description", "Open XLogo"}},
                             {{"tool", ""}, {"description", "Copy the title"}}}}};
    auto saved = save("Morning Report", proposal);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "morning-report");

    auto content = skills::load_pack_content(*app, "morning-report");
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->manifest.name, "Morning Report");
    EXPECT_EQ(content->manifest.description, "Looks at the logo");
    EXPECT_EQ(content->manifest.version, "1.0.0");
    ASSERT_EQ(content->procedures.size(), 1u);
    const skills::Procedure& procedure = content->procedures[0];
    EXPECT_EQ(procedure.name, "Logo check");
    EXPECT_EQ(procedure.trigger, "Morning Report");  // no trigger in the proposal
    ASSERT_EQ(procedure.steps.size(), 2u);
    EXPECT_EQ(procedure.steps[0].tool_name, "auto");
    EXPECT_EQ(procedure.steps[0].parameters, R"({"x":1})");
    EXPECT_EQ(procedure.steps[0].action, "Open XLogo");
    EXPECT_EQ(procedure.steps[0].description, "Open XLogo");
    ASSERT_EQ(content->commands.size(), 1u);
    EXPECT_EQ(content->commands[0].trigger, "Morning Report");
    EXPECT_EQ(content->commands[0].procedure_id, procedure.id);

    EXPECT_EQ(skills::loaded_pack_ids(*app).value(), std::vector<std::string>{"morning-report"});
    EXPECT_EQ(search("morning"), std::vector<std::string>{"morning-report"});
    auto run = call(workflow_engine::run_pack_procedure, "run_pack_procedure", json{{"packId", "morning-report"}, {"procedureId", procedure.id}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ((*run)["status"], "completed");
    EXPECT_EQ((*run)["steps"][1]["output"], "(informational step: Copy the title)");

    // Saved again under the same name: replaced, not added to.
    auto again = save("Morning Report", json{{"trigger", "morning"}, {"steps", json::array()}});
    ASSERT_TRUE(again) << again.error();
    auto replaced = skills::load_pack_content(*app, "morning-report");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->manifest.description, "Recorded workflow");
    ASSERT_EQ(replaced->procedures.size(), 1u);
    EXPECT_TRUE(replaced->procedures[0].steps.empty());
    EXPECT_EQ(replaced->commands.at(0).trigger, "morning");
    expect_index_consistent();
}

// A pack made by hand under the recording's name is kept as a version before the recording
// replaces it; when no version can be kept, the pack is left as it is.
TEST_F(RecorderSave, AHandMadePackItReplacesIsKeptAsAVersion) {
    ASSERT_TRUE(skills::create_pack(*app, "Morning Report", "Mine", {}));
    ASSERT_TRUE(skills::write_context_file(*app, "morning-report", "notes.md", "my notes"));
    ASSERT_TRUE(skills::save_procedure(*app, "morning-report", R"({"id":"mine","name":"Mine","description":"","trigger":"mine","steps":[]})"));
    const auto versions_before = rows("SELECT version_num FROM pack_versions");

    ASSERT_TRUE(save("Morning Report", json{{"name", "Recorded"}}));
    auto versions = rows("SELECT CAST(version_num AS TEXT) FROM pack_versions WHERE pack_id = 'morning-report' ORDER BY version_num");
    ASSERT_EQ(versions.size(), versions_before.size() + 1);
    ASSERT_TRUE(skills::rollback_pack(*app, "morning-report", std::stoll(versions.back())));
    auto restored = skills::load_pack_content(*app, "morning-report");
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_EQ(restored->procedures.size(), 1u);
    EXPECT_EQ(restored->procedures[0].id, "mine");
    ASSERT_EQ(restored->context_files.size(), 1u);
    EXPECT_EQ(restored->context_files[0].content, "my notes");

    exec("DROP TABLE pack_versions");
    const auto before = store_tree();
    auto refused = save("Morning Report", json{{"name", "Recorded again"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Skill pack 'morning-report' already exists");
    EXPECT_EQ(store_tree(), before);
    EXPECT_TRUE(save("Evening Report", json::object())) << "a new name needs no version";
}

TEST_F(RecorderSave, OddProposalsAndRefusedNames) {
    for (const json& odd : {json::array({1, 2}), json("just text")}) {
        auto saved = save("Odd One", odd);
        ASSERT_TRUE(saved) << saved.error();
        auto content = skills::load_pack_content(*app, "odd-one");
        ASSERT_TRUE(content);
        EXPECT_EQ(content->procedures.at(0).name, "Odd One");
        EXPECT_TRUE(content->procedures.at(0).steps.empty());
    }
    // Separators and dots never reach a path: the id is the name's slug, and a name without
    // letters or digits is refused before anything is written.
    EXPECT_EQ(save("../../Escape", json::object()).value(), "escape");
    std::filesystem::remove_all(packs());
    EXPECT_EQ(save("../..", json::object()).error(), "Name produces an empty slug");
    EXPECT_TRUE(store_tree().empty());
    EXPECT_THAT(call(recorder_save_as_skill, "recorder_save_as_skill", json{{"packName", "x"}, {"procedureJson", "{oops"}}).error(),
                StartsWith("Invalid procedure JSON: "));
}

}  // namespace
}  // namespace qir::recorder
