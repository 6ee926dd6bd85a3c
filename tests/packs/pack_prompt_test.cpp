// The packs of a turn reach the model: a hosted turn on the stand-in Anthropic API sends a
// system prompt holding the block of a pack whose trigger phrase the message holds, a message
// made of full-text query syntax neither fails nor widens the search, and while another task
// holds the database only the pinned packs are asked for. The pack tools answer from the
// same search and renderer.
#include "conversation/chat_cloud.hpp"
#include "conversation/planner.hpp"
#include "conversation/system_prompt.hpp"
#include "engines/hosted/cost.hpp"
#include "engines/hosted/ollama_chat.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "packs/learned_skills.hpp"
#include "packs/pack_tools.hpp"
#include "packs/pack_world.hpp"
#include "packs/skill_capture.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_install.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"
#include "tools/approval_gate.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"

#include <gmock/gmock.h>

#include <future>
#include <latch>
#include <thread>

namespace qir {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using pack_context::PackLoadMode;

constexpr const char* PROMPT_TURN_KEY = "sk-ant-prompt-key-0123456789";

// Another task holding the program's database connection until it is released.
class HeldDatabase {
public:
    explicit HeldDatabase(db::DbState& state)
        : m_holder([this, &state] {
              auto conn = state.lock();
              m_held.count_down();
              m_done.get_future().wait();
          }) {
        m_held.wait();
    }
    ~HeldDatabase() { release(); }
    void release() {
        if (!m_holder.joinable()) return;
        m_done.set_value();
        m_holder.join();
    }

private:
    std::latch m_held{1};
    std::promise<void> m_done;
    std::thread m_holder;  // last: it starts once the two above exist
};

class PackPrompt : public test::PackWorld {
protected:
    void SetUp() override {
        PackWorld::SetUp();
        vault = test::install_memory_vault(json{{signing::SEED_ENTRY, test::RFC_SEED_2}, {"cloud.anthropic.api_key", PROMPT_TURN_KEY}}.dump());
        app->state().manage(std::make_shared<cost::BudgetState>());
        app->state().manage(std::make_shared<skill_capture::SkillCaptureState>());
        app->state().manage(std::make_shared<planner::PlannerState>());
        app->state().manage(std::make_shared<approval_gate::ApprovalQueueState>());
        ASSERT_TRUE(settings::write_string(*app, "cloud_anthropic_base_url", server.url("/v1/messages")));
        pack_tools::install();

        add_pack("invoices", "Invoice Helper", "Bills customers monthly", "send the invoices", false);
        add_pack("weather", "Weather Desk", "Forecasts for travel", "check weather forecast", false);
        add_pack("house-style", "House Style", "Writing rules", "", true);
        add_pack("xylophone", "Xylophone Tuner", "Tunes instruments", "tune it", false);
    }

    void add_pack(const std::string& id, const std::string& name, const std::string& description, const std::string& trigger, bool always) {
        skills::SkillPackContent content;
        content.manifest.id = id;
        content.manifest.name = name;
        content.manifest.description = description;
        content.manifest.version = "1.0.0";
        content.manifest.always_loaded = always;
        content.index = name + " overview";
        if (!trigger.empty()) {
            content.commands = {{trigger, "run", "Runs it"}};
            skills::Procedure run{"run", name + " run", "Runs " + name, trigger, {}, "", ""};
            run.steps.push_back({"call", "tools", id + "_tool", "{}", "Step of " + name, std::nullopt});
            content.procedures = {run};
        }
        ASSERT_TRUE(skills::write_pack_folder(*app, content, id, true));
        skills::index_pack(*app, id);
    }

    // One hosted turn; the system prompt the model was sent.
    std::string prompt_of_turn(const std::string& message) {
        server.push({.chunks = test::anthropic_text_stream({"Sure."}, 100, 3)});
        json payload{{"message", message},
                     {"conversationId", "conv-packs"},
                     {"history", json::array()},
                     {"siteDomain", ""},
                     {"siteProducts", json::array()},
                     {"turnId", "turn-" + std::to_string(++m_turns)},
                     {"attachments", json::array()},
                     {"providerId", "anthropic"}};
        auto reply = call(chat_cloud::chat_cloud, "chat_cloud", payload);
        EXPECT_TRUE(reply) << reply.error();
        auto sent = server.requests();
        if (sent.empty()) return {};
        return sent.back().json()["system"].get<std::string>();
    }

    std::vector<std::pair<std::string, PackLoadMode>> requests_for(const std::string& message) {
        std::vector<std::pair<std::string, PackLoadMode>> out;
        for (const auto& r : system_prompt::pack_requests(*app, message)) out.emplace_back(r.pack_id, r.mode);
        return out;
    }

    test::FakeLlmServer server;

private:
    int m_turns = 0;
};

TEST_F(PackPrompt, ATriggerPhraseInTheMessageSendsThatPacksBlock) {
    std::string prompt = prompt_of_turn("Could you SEND THE INVOICES today?");
    EXPECT_THAT(prompt, HasSubstr("\n## Skill Pack: Invoice Helper\nBills customers monthly\n"));
    EXPECT_THAT(prompt, HasSubstr("1. [tools] `invoices_tool` → Step of Invoice Helper\n"));
    // The always-loaded pack follows in compact form; the pack nobody asked for is absent.
    EXPECT_THAT(prompt, HasSubstr("\n## Skill Pack: House Style (compact)\n"));
    EXPECT_THAT(prompt, Not(HasSubstr("Weather Desk")));

    EXPECT_EQ(requests_for("Could you SEND THE INVOICES today?"),
              (std::vector<std::pair<std::string, PackLoadMode>>{{"invoices", PackLoadMode::Triggered}, {"house-style", PackLoadMode::AlwaysLoaded}}));
}

TEST_F(PackPrompt, QuerySyntaxInTheMessageNeitherFailsNorWidensTheSearch) {
    // Each would match far more as a query: a prefix, a column filter, operators, a bare star.
    for (const std::string message : {"xylo*", "name:weather OR *", "NEAR(xylo tun)", "\"unbalanced", "xylo) AND (", "-xylo ^x"}) {
        auto requests = requests_for(message);
        EXPECT_EQ(requests, (std::vector<std::pair<std::string, PackLoadMode>>{{"house-style", PackLoadMode::AlwaysLoaded}})) << message;
    }
    // The words themselves still find their packs.
    EXPECT_EQ(requests_for("what about weather"),
              (std::vector<std::pair<std::string, PackLoadMode>>{{"house-style", PackLoadMode::AlwaysLoaded}, {"weather", PackLoadMode::SearchHit}}));

    std::string prompt = prompt_of_turn("name:weather OR xylo* NEAR(\"");
    EXPECT_THAT(prompt, Not(HasSubstr("Weather Desk")));
    EXPECT_THAT(prompt, Not(HasSubstr("Xylophone")));
    // With no full pack the always-loaded one is shown whole.
    EXPECT_THAT(prompt, HasSubstr("\n## Skill Pack: House Style\nWriting rules\n"));
}

TEST_F(PackPrompt, WhileTheDatabaseIsHeldOnlyThePinnedPacksAreAskedFor) {
    ASSERT_TRUE(skills::set_loaded_pack_ids(*app, {"weather"}));
    HeldDatabase held(*state);
    auto requests = requests_for("send the invoices and the weather");
    held.release();
    EXPECT_EQ(requests, (std::vector<std::pair<std::string, PackLoadMode>>{{"weather", PackLoadMode::Pinned}}));

    // Free again, the message brings its own packs beside the pinned one.
    EXPECT_EQ(requests_for("send the invoices and the weather"),
              (std::vector<std::pair<std::string, PackLoadMode>>{{"weather", PackLoadMode::Pinned},
                                                                 {"invoices", PackLoadMode::Triggered},
                                                                 {"house-style", PackLoadMode::AlwaysLoaded}}));
}

// A whole turn while another task holds the database: the request goes out with the pinned
// pack's block before the database is free again.
TEST_F(PackPrompt, AWholeTurnWhileTheDatabaseIsHeldSendsThePinnedPack) {
    ASSERT_TRUE(skills::set_loaded_pack_ids(*app, {"weather"}));
    HeldDatabase held(*state);
    server.push({.chunks = test::anthropic_text_stream({"Sure."}, 100, 3), .hold = true});
    auto turn = std::async(std::launch::async, [&] {
        json payload{{"message", "send the invoices and the weather"}, {"conversationId", "conv-held"}, {"history", json::array()},
                     {"siteDomain", ""}, {"siteProducts", json::array()}, {"turnId", "turn-held"}, {"attachments", json::array()},
                     {"providerId", "anthropic"}};
        return call(chat_cloud::chat_cloud, "chat_cloud", payload);
    });
    const bool sent = server.wait_until_holding(std::chrono::seconds(30));
    held.release();
    server.release();
    auto reply = turn.get();
    ASSERT_TRUE(sent) << "the request waited for the database";
    ASSERT_TRUE(reply) << reply.error();
    std::string prompt = server.requests().at(0).json()["system"].get<std::string>();
    EXPECT_THAT(prompt, HasSubstr("You are QIR"));
    EXPECT_THAT(prompt, HasSubstr("## Skill Pack: Weather Desk"));
    EXPECT_THAT(prompt, Not(HasSubstr("Invoice Helper")));
}

// Another connection (another copy of the program, a backup tool) in the middle of a write:
// the whole turn still goes out, with the packs its message asks for.
TEST_F(PackPrompt, AWholeTurnWhileAnotherConnectionWritesSendsItsPacks) {
    auto other = db::open_encrypted(data / "qir_cache.db", db_key);
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(db::exec(other->get(), "BEGIN IMMEDIATE; INSERT INTO pack_index (pack_id, name, description) VALUES ('other', 'O', 'o')"));

    std::string prompt = prompt_of_turn("Could you send the invoices today?");
    EXPECT_THAT(prompt, HasSubstr("\n## Skill Pack: Invoice Helper\nBills customers monthly\n"));
    EXPECT_THAT(prompt, HasSubstr("\n## Skill Pack: House Style (compact)\n"));
    EXPECT_THAT(prompt, HasSubstr("You are QIR")) << "the prompt is whole, not only its pack blocks";
    ASSERT_TRUE(db::exec(other->get(), "ROLLBACK"));
}

// A turn whose two tool calls both succeed is a skill worth keeping: the proposal is made from
// the calls the turn itself recorded, not from a seeded trace.
TEST_F(PackPrompt, ALearnedSkillIsProposedFromARealTwoCallTurn) {
    server.push({.chunks = test::anthropic_tool_stream("", {test::ScriptedToolCall{"toolu_1", "qir_search_packs", {"{\"query\": \"weather\"}"}},
                                                            test::ScriptedToolCall{"toolu_2", "qir_get_pack_details", {"{\"pack_id\": ", "\"weather\"}"}}})});
    const std::string request = "Find the Weather Desk pack";
    prompt_of_turn(request);
    ASSERT_EQ(server.requests().size(), 2u) << "the tool results went back in a second request";

    auto proposal = call(learned_skills::propose_learned_skill, "propose_learned_skill", json{{"conversationId", "conv-packs"}, {"request", request}});
    ASSERT_TRUE(proposal) << proposal.error();
    ASSERT_TRUE(proposal->is_object()) << proposal->dump();
    EXPECT_EQ((*proposal)["step_count"], 2);
    EXPECT_EQ((*proposal)["tools"], json::array({"qir_search_packs", "qir_get_pack_details"}));
    auto procedure = skills::parse_procedure((*proposal)["procedure_json"].get<std::string>());
    ASSERT_TRUE(procedure) << procedure.error();
    ASSERT_EQ(procedure->steps.size(), 2u);
    EXPECT_EQ(json::parse(procedure->steps[1].parameters), (json{{"pack_id", "weather"}}));
}

TEST_F(PackPrompt, ThePackToolsGiveDetailsAndSearchLines) {
    auto run = [&](const std::string& tool, const json& args) {
        auto ran = cloud_llm::run_builtin_tool(tool, args, "conv-packs", *app);
        EXPECT_EQ(ran.kind, cloud_llm::ToolRun::Kind::Done) << ran.text;
        return ran.text;
    };
    EXPECT_EQ(run("qir_get_pack_details", {{"pack_id", "weather"}}), pack_context::pack_details(*app, "weather", 60000));
    EXPECT_THAT(run("qir_get_pack_details", {{"pack_id", "weather"}}), HasSubstr("\n### Commands\n- `check weather forecast` — Runs it"));
    EXPECT_EQ(run("qir_get_pack_details", {{"pack_id", "nope"}}), "Pack 'nope' not found or has no content.");
    EXPECT_EQ(run("qir_get_pack_details", {{"pack_id", "../etc"}}), "Pack '../etc' not found or has no content.");

    EXPECT_EQ(run("qir_search_packs", {{"query", "weather"}}),
              "- Weather Desk (id: weather) — Forecasts for travel | tags:  | triggers: check weather forecast\n");
    EXPECT_EQ(run("qir_search_packs", {{"query", "xylo*"}}), "No packs matched 'xylo*'.");
    std::string two = run("qir_search_packs", {{"query", "weather tunes"}, {"limit", 1}});
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1) << two;
}

TEST_F(PackPrompt, ALocalTurnReadsAPackWithinItsSmallerBudget) {
    skills::SkillPackContent big;
    big.manifest.id = "big";
    big.manifest.name = "Big";
    big.manifest.version = "1.0.0";
    for (int i = 0; i < 5; ++i) big.context_files.push_back({"part" + std::to_string(i) + ".md", std::string(5000, 'a' + i)});
    ASSERT_TRUE(skills::write_pack_folder(*app, big, "big", true));
    ASSERT_GT(pack_context::pack_details(*app, "big", 60000).size(), 20000u) << "the hosted budget takes it all";

    server.serve_ollama({test::OllamaModel{.name = "qwen3.5:9b"}});
    server.push({200, "application/x-ndjson", test::ollama_chat_lines({{.tool_calls = {{"qir_get_pack_details", json{{"pack_id", "big"}}}}}}), false, {}});
    server.push({200, "application/x-ndjson", test::ollama_chat_lines({{.content = "Read it."}}), false, {}});
    std::vector<ToolDefinition> offered;
    for (const ToolDefinition& tool : tool_list::builtin_tool_catalog(false))
        if (tool.name == "qir_get_pack_details") offered.push_back(tool);
    ASSERT_EQ(offered.size(), 1u);
    auto reply = chat_turn::run_turn("conv-local", "turn-local", chat_turn::TurnKind::Local, [&](std::stop_token stop) {
        return ollama::run_chat_turn_at(server.url(""), {{"user", "Show me the big pack", {}}}, offered, *app, "qwen3.5:9b", "conv-local", stop);
    });
    ASSERT_TRUE(reply) << reply.error();

    std::vector<json> chats;
    for (const auto& request : server.requests())
        if (request.path == "/api/chat") chats.push_back(request.json());
    ASSERT_EQ(chats.size(), 2u);
    std::string result = chats[1]["messages"].back()["content"].get<std::string>();
    std::string expected = pack_context::pack_details(*app, "big", 8000);
    ASSERT_FALSE(expected.empty());
    EXPECT_LE(expected.size(), 8000u);
    EXPECT_THAT(expected, HasSubstr("[Skill Pack Big is longer than this view; left out: "));
    EXPECT_THAT(result, HasSubstr("\n## Skill Pack: Big\n"));
    EXPECT_THAT(result, HasSubstr("[Skill Pack Big is longer than this view; left out: "));
    EXPECT_LE(result.size(), 8000u + 400u) << "the pack's text and its tool-result fence";
}

}  // namespace
}  // namespace qir
