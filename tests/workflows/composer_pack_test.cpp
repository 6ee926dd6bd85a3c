// A composer session as a prompt, a model's reply as a generated pack, and a generated pack
// installed (every name checked before anything is written) and run.
#include "workflows/composer.hpp"

#include "engines/hosted/cloud_llm_providers.hpp"
#include "packs/pack_world.hpp"
#include "packs/skills_store.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"
#include "workflows/composer_pack.hpp"
#include "workflows/workflow_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qir::composer {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(ComposerPrompt, ActionLinesToolsAndInstructions) {
    ComposerSession session{"id", "demo", "t", std::nullopt, {}, {}};
    session.actions.push_back({"t1", "app_switch", "Safari", "Inbox", R"({"from":"Finder","to":"Safari"})"});
    session.actions.push_back({"t2", "clipboard_change", "Safari", "Inbox", "null"});
    session.narration_segments = {{"n0", "no index", std::nullopt}, {"n1", "open the inbox", 0}, {"n2", "later words", 0}, {"n3", "stray", 7}};
    std::string prompt = generation_prompt(session, {{"read_file", "Reads a file"}, {"search", "Searches"}});
    const std::string expected_head =
        "You are QIR's skill pack generator. A user demonstrated a workflow while narrating. Reverse-engineer this into a reusable, "
        "parameterized skill pack.\n\n## Demonstrated Actions\n"
        "1. [app_switch] Safari in Inbox - {\"from\":\"Finder\",\"to\":\"Safari\"} [User said: \"open the inbox\"]\n"
        "2. [clipboard_change] Safari in Inbox - null\n\n## Available MCP Tools\n- read_file: Reads a file\n- search: Searches\n\n"
        "## Instructions\n1. Map each demonstrated action to the closest MCP tool (if one exists)\n";
    EXPECT_TRUE(prompt.starts_with(expected_head)) << prompt;
    EXPECT_TRUE(prompt.ends_with("\"source_action_index\": 0 }]\n}")) << prompt;
    EXPECT_EQ(prompt.find("later words"), std::string::npos);
    EXPECT_EQ(prompt.find("stray"), std::string::npos);
}

TEST(ComposerPrompt, ExtractionRules) {
    const std::string fence = "```";
    struct Case {
        std::string reply;
        std::optional<std::string> json;
    };
    const Case cases[] = {
        {"Here it is:\n" + fence + "json\n{\"a\":1}\n" + fence + "\nEnjoy.", "{\"a\":1}"},
        {"x " + fence + "json" + fence + " {\"b\":2}", ""},  // an empty candidate is used as it is
        {"pre {\"c\":3} " + fence + "json\n{\"d\":4}", "{\"c\":3} " + fence + "json\n{\"d\":4}"},
        {fence + "\n{\"e\":5}\n" + fence, "{\"e\":5}"},
        {fence + "\nprose {x}\n" + fence + " then {\"f\":6}", "{x}\n" + fence + " then {\"f\":6}"},
        {"no braces at all", std::nullopt},
        {"only } then {", std::nullopt},
        {"}{", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_pack_json(c.reply), c.json) << c.reply;
}

json generated_pack(const std::string& name) {
    return json{{"manifest", {{"id", "whatever"}, {"name", name}, {"description", "d"}, {"category", "c"}, {"pack_type", "operator"},
                              {"tags", {"t"}}}},
                {"procedures",
                 {{{"name", "First"}, {"steps", {{{"action", "Say hello"}, {"parameters", json::object()}}}}},
                  {{"name", "Second"}, {"steps", json::array()}}}},
                {"commands", {{{"trigger", "say hi"}, {"procedure", "Second"}, {"parameter_mapping", json::object()}}}},
                {"context_files", {{{"filename", "overview.md"}, {"content", "about"}}}},
                {"parameters", json::array()}};
}

TEST(ComposerPackReader, StrictFields) {
    json pack = generated_pack("P");
    auto read = read_generated_pack(pack.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->procedures[0].steps[0].tool_name, std::nullopt);
    json written = json::parse(generated_pack_json(*read).dump());
    EXPECT_EQ(written["procedures"][0]["steps"][0]["tool_name"], nullptr);
    pack.erase("commands");
    EXPECT_EQ(read_generated_pack(pack.dump()).error(), "missing field `commands`");
    std::string repeated = generated_pack("P").dump();
    repeated.replace(repeated.find("\"category\""), 0, "\"name\":\"again\",");
    EXPECT_EQ(read_generated_pack(repeated).error(), "duplicate field `name`");
    EXPECT_FALSE(read_generated_pack(generated_pack("P").dump() + " trailing"));
}

class ComposerSave : public test::PackWorld {};

TEST_F(ComposerSave, InstallsProceduresCommandsAndContextAndTheyRun) {
    auto saved = call(composer_save, "composer_save", json{{"packJson", generated_pack("Morning Report").dump()}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "morning-report");
    auto tree = store_tree();
    EXPECT_TRUE(tree.contains("morning-report/procedures/proc-1.json"));
    EXPECT_TRUE(tree.contains("morning-report/procedures/proc-2.json"));
    EXPECT_EQ(tree["morning-report/context/overview.md"], "about");
    auto commands = skills::read_commands(*app, "morning-report");
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->size(), 1u);
    EXPECT_EQ((*commands)[0].procedure_id, "proc-1");

    auto run = workflow_engine::run_procedure(*app, "morning-report", "proc-1", {}, 0);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, "completed");
    EXPECT_EQ(run->steps.at(0).output, "(informational step: Say hello)");

    auto again = call(composer_save, "composer_save", json{{"packJson", generated_pack("Morning Report").dump()}});
    EXPECT_THAT(again.error(), HasSubstr("already exists"));
}

TEST_F(ComposerSave, ARefusedNameWritesNothing) {
    json bad_file = generated_pack("Fine Name");
    bad_file["context_files"][0]["filename"] = "../../.bashrc";
    for (const json& pack : {bad_file, generated_pack("???")}) {
        auto refused = call(composer_save, "composer_save", json{{"packJson", pack.dump()}});
        EXPECT_FALSE(refused) << pack.dump();
    }
    EXPECT_TRUE(store_tree().empty());
}

class ComposerGenerate : public test::PackWorld {
protected:
    void SetUp() override {
        PackWorld::SetUp();
        vault = test::install_memory_vault(json{{signing::SEED_ENTRY, test::RFC_SEED_2}, {"cloud.anthropic.api_key", "sk-ant-composer-01234"}}.dump());
        ASSERT_TRUE(settings::write_string(*app, "cloud_anthropic_base_url", server.url("/v1/messages")));
    }
    Result<nlohmann::ordered_json> generate(const json& session) {
        return call(composer_generate, "composer_generate", json{{"sessionJson", session.dump()}});
    }
    static json demonstration() {
        return json{{"id", "c-1"},
                    {"name", "demo"},
                    {"started_at", "t0"},
                    {"ended_at", nullptr},
                    {"actions", {{{"timestamp", "t1"}, {"action_type", "app_switch"}, {"app_name", "XLogo"}, {"window_title", "logo"},
                                  {"details", {{"from", ""}, {"to", "XLogo"}}}}}},
                    {"narration_segments", {{{"timestamp", "t2"}, {"transcript", "open the logo"}, {"action_index", 0}}}}};
    }
    test::FakeLlmServer server;
};

TEST_F(ComposerGenerate, TheModelsFencedPackComesBackRead) {
    const std::string fence = "```";
    server.push({.chunks = test::anthropic_text_stream({"Here is the pack:\n" + fence + "json\n", generated_pack("Gen").dump(), "\n" + fence}, 5, 5)});
    auto generated = generate(demonstration());
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ(json::parse(generated->dump()), json::parse(generated_pack_json(read_generated_pack(generated_pack("Gen").dump()).value()).dump()));

    ASSERT_EQ(server.request_count(), 1u);
    json body = server.requests()[0].json();
    EXPECT_EQ(body["model"], cloud_llm::default_model("anthropic"));
    const json& content = body["messages"][0]["content"];
    std::string prompt = content.is_string() ? content.get<std::string>() : content[0]["text"].get<std::string>();
    EXPECT_TRUE(prompt.starts_with("You are QIR's skill pack generator. A user demonstrated a workflow while narrating. Reverse-engineer "
                                   "this into a reusable, parameterized skill pack.\n\n## Demonstrated Actions\n"
                                   "1. [app_switch] XLogo in logo - {\"from\":\"\",\"to\":\"XLogo\"} [User said: \"open the logo\"]\n\n"
                                   "## Available MCP Tools\n- "))
        << prompt.substr(0, 400);
    EXPECT_TRUE(prompt.ends_with("\"source_action_index\": 0 }]\n}")) << prompt.substr(prompt.size() - 200);
}

TEST_F(ComposerGenerate, FailuresNameTheirCause) {
    server.push({.chunks = test::anthropic_text_stream({"Sorry, I cannot."}, 1, 1)});
    EXPECT_EQ(generate(demonstration()).error(), "Could not parse skill pack from LLM response");
    server.push({.chunks = test::anthropic_text_stream({"{\"manifest\": {}}"}, 1, 1)});
    EXPECT_EQ(generate(demonstration()).error(), "Invalid generated pack: missing field `id`");
    json no_narration = demonstration();
    no_narration.erase("narration_segments");
    EXPECT_EQ(generate(no_narration).error(), "Invalid session: missing field `narration_segments`");
    vault = test::install_memory_vault("{}");
    EXPECT_EQ(generate(demonstration()).error(), "LLM generation failed: No cloud API key configured. Add one in Settings → Cloud LLM.");
    EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace qir::composer
