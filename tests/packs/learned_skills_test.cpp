// Learned skills: a turn's successful tool calls proposed as a procedure whose steps name the
// request's web addresses and quoted texts by placeholder, and a proposal saved as a pack.
#include "packs/learned_skills.hpp"

#include "packs/pack_world.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_commands.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "support/run_program.hpp"

#include <gmock/gmock.h>

namespace qir {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using learned_skills::LearnedParameter;
using skill_capture::ToolTraceEntry;

ToolTraceEntry learned_call(const std::string& tool, const json& input, bool ok = true) {
    return ToolTraceEntry{"mcp", tool, input.dump(), ok};
}

std::vector<std::pair<std::string, std::string>> pairs(const std::vector<LearnedParameter>& params) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : params) out.emplace_back(p.name, p.value);
    return out;
}

TEST(LearnedSkills, ParametersTriggerAndNameFromTheRequest) {
    struct Case {
        std::string request;
        std::vector<std::pair<std::string, std::string>> parameters;
        std::string trigger;
        std::string name;
    };
    const Case cases[] = {
        // The comma is trimmed off the address but stays in the phrase as a word of its own.
        {"Audit https://shop.example.com/a?b=1, then report", {{"url", "https://shop.example.com/a?b=1"}}, "audit , then report",
         "Audit , Then Report"},
        // 10 bytes is no web address, 11 is.
        {"open http://a.b now", {}, "open http://a.b now", "Open Http://a.b Now"},
        {"open http://a.bc now", {{"url", "http://a.bc"}}, "open now", "Open Now"},
        {"Compare \"Red Shoes\" with \"Blue Hats\".", {{"target", "Red Shoes"}, {"target2", "Blue Hats"}}, "compare with", "Compare With"},
        {"Find \"Lamp\" and \"Lamp\" again", {{"target", "Lamp"}}, "find and again", "Find And Again"},
        {"See \"https://x.example.org\" at https://x.example.org", {{"url", "https://x.example.org"}}, "see at", "See At"},
        // Nothing left: the request itself, quotes and letter case kept; the first character
        // of the first word is the quote.
        {"\"écrire le rapport\"", {{"target", "écrire le rapport"}}, "\"écrire le rapport\"", "\"écrire Le Rapport\""},
        {"  Make it so:-. ", {}, "make it so", "Make It So"},
        {"straße 'café' `run`", {}, "straße café run", "Straße Café Run"},
    };
    for (const Case& c : cases) {
        auto params = learned_skills::find_parameters(c.request);
        EXPECT_EQ(pairs(params), c.parameters) << c.request;
        std::string trigger = learned_skills::trigger_phrase(c.request, params);
        EXPECT_EQ(trigger, c.trigger) << c.request;
        EXPECT_EQ(learned_skills::title_case(trigger), c.name) << c.request;
    }
}

TEST(LearnedSkills, VerbsComeFromTheToolName) {
    const std::pair<const char*, const char*> cases[] = {
        {"qir_search_packs", "search"}, {"crm_get_contact", "read"},   {"List_Files", "read"},      {"docs_create_page", "write"},
        {"seo_audit", "analyze"},       {"data_analyzer", "analyze"}, {"send_email", "email"},    {"Deploy", "deploy"},
        {"report_search", "search"},    {"spreadsheet", "read"},      {"thread_reader", "read"},
    };
    for (const auto& [tool, verb] : cases) EXPECT_EQ(learned_skills::verb_of(tool), verb) << tool;
}

TEST(LearnedSkills, UpperCasingFollowsPythonsFullMapping) {
    const std::vector<std::string> words{"ß", "ŉ", "ǆ", "ﬁ", "ά", "i", "ı", "ǰ", "é", "a", "1"};
    std::string script = "import sys\nfor w in sys.argv[1:]: print(w.upper())\n";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), words.begin(), words.end());
    auto python = test::run_program(argv);
    ASSERT_EQ(python.status, 0) << python.errors;
    std::string expected;
    for (const std::string& w : words) expected += skills::text::to_upper(w) + "\n";
    EXPECT_EQ(python.output, expected);
    EXPECT_EQ(learned_skills::title_case("ßig ﬁle"), "SSig FIle");
}

TEST(LearnedSkills, PlaceholdersReplaceValuesLongestFirstAndCredentialsAreMasked) {
    std::vector<LearnedParameter> params{{"target", "Red"}, {"target2", "Red Shoes"}, {"url", "https://s.example.com"}};
    json input{{"q", "Red Shoes and Red and red"},
               {"site", "https://s.example.com/page"},
               {"n", 3},
               {"list", json::array({"Red", true, nullptr})},
               {"Red", "key stays"},
               {"auth", {{"access_token", "abcdefghijklmnopqrstuvwxyz0123456789"}}},
               {"note", "password=hunter2hunter2"}};
    json out = learned_skills::with_placeholders(input, params);
    EXPECT_EQ(out["q"], "{target2} and {target} and red");
    EXPECT_EQ(out["site"], "{url}/page");
    EXPECT_EQ(out["n"], 3);
    EXPECT_EQ(out["list"], json::array({"{target}", true, nullptr}));
    EXPECT_EQ(out["Red"], "key stays");
    EXPECT_EQ(out["auth"]["access_token"], "[REDACTED:key]");
    EXPECT_THAT(out["note"].get<std::string>(), HasSubstr("[REDACTED:key]"));
    EXPECT_THAT(out.dump(), ::testing::Not(HasSubstr("hunter2")));
}

TEST(LearnedSkills, AProposalNeedsTwoCallsThatAllSucceeded) {
    const std::string request = "Check \"Acme\" on https://acme.example.com please";
    EXPECT_FALSE(learned_skills::propose({}, request, 1));
    EXPECT_FALSE(learned_skills::propose({learned_call("crm_get", json::object())}, request, 1));
    EXPECT_FALSE(learned_skills::propose(
        {learned_call("a_get", json::object()), learned_call("b_get", json::object(), false), learned_call("c_get", json::object())}, request, 1));

    auto proposal = learned_skills::propose({learned_call("web_search", {{"query", "Acme reviews"}}),
                                             learned_call("site_fetch", {{"url", "https://acme.example.com/about"}, {"api_key", "sk-live-0123456789abcdefghijklmnop"}})},
                                            request, 1780000000250);
    ASSERT_TRUE(proposal);
    EXPECT_EQ((*proposal)["suggested_name"], "Check On Please");
    EXPECT_EQ((*proposal)["suggested_trigger"], "check on please");
    EXPECT_EQ((*proposal)["step_count"], 2);
    EXPECT_EQ((*proposal)["tools"], json::array({"web_search", "site_fetch"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : proposal->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"suggested_name", "suggested_trigger", "step_count", "tools", "procedure_json"}));

    auto procedure = skills::parse_procedure((*proposal)["procedure_json"].get<std::string>());
    ASSERT_TRUE(procedure) << procedure.error();
    EXPECT_EQ(procedure->id, "learned-1780000000250");
    EXPECT_EQ(procedure->description, "Learned from a successful run: \"Check \"Acme\" on https://acme.example.com please\".");
    ASSERT_EQ(procedure->steps.size(), 2u);
    EXPECT_EQ(procedure->steps[0].action, "search");
    EXPECT_EQ(procedure->steps[0].server_id, "mcp");
    EXPECT_EQ(procedure->steps[0].description, "Learned step: web_search");
    EXPECT_EQ(json::parse(procedure->steps[0].parameters), (json{{"query", "{target} reviews"}}));
    json fetched = json::parse(procedure->steps[1].parameters);
    EXPECT_EQ(fetched["url"], "{url}/about");
    EXPECT_EQ(fetched["api_key"], "[REDACTED:key]") << "a recorded token is never proposed";
}

class LearnedSkillSave : public test::PackWorld {};

TEST_F(LearnedSkillSave, ASavedSkillIsAPackWithItsProcedureAndTriggerAndABadProcedureLeavesNothing) {
    auto proposal = learned_skills::propose({learned_call("web_search", {{"q", "x"}}), learned_call("doc_write", {{"t", "y"}})},
                                            "Summarise the week", 1780000000250);
    ASSERT_TRUE(proposal);
    json save{{"name", "  "}, {"trigger", "summarise the week"}, {"description", " "}, {"procedureJson", (*proposal)["procedure_json"]}};

    auto before = store_tree();
    json bad = save;
    bad["procedureJson"] = "{not json";
    auto refused = call(learned_skills::save_learned_skill, "save_learned_skill", bad);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), ::testing::StartsWith("Invalid procedure JSON: "));
    EXPECT_EQ(store_tree(), before) << "no empty pack is left behind";

    auto first = call(learned_skills::save_learned_skill, "save_learned_skill", save);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, "qirpack");
    auto second = call(learned_skills::save_learned_skill, "save_learned_skill", save);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, "qirpack-2");

    auto manifest = skills::read_manifest(*app, "qirpack-2");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->name, "QIRPack 2");
    EXPECT_EQ(manifest->description, "An QIRPack QIR forged from a successful run.");
    EXPECT_EQ(manifest->tags, (std::vector<std::string>{"qirpack"}));
    auto commands = skills::read_commands(*app, "qirpack-2");
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->size(), 1u);
    EXPECT_EQ((*commands)[0].trigger, "summarise the week");
    EXPECT_EQ((*commands)[0].procedure_id, "learned-1780000000250");
    EXPECT_EQ((*commands)[0].description, "QIRPack") << "the command names the skill without the number";
    EXPECT_EQ(rows("SELECT pack_id FROM pack_index ORDER BY pack_id"), (std::vector<std::string>{"qirpack", "qirpack-2"}));

    // The interface's list and loader show it.
    auto listed = call(skills_commands::skill_list_packs, "skill_list_packs", json::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::parse(listed->text).size(), 2u);
    auto loaded = call(skills_commands::skill_load_pack, "skill_load_pack", json{{"packId", "qirpack"}});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)["procedures"][0]["id"], "learned-1780000000250");
}

TEST_F(LearnedSkillSave, EightCollidingNamesEndTheSave) {
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(skills::create_pack(*app, i == 1 ? "Busy" : "Busy " + std::to_string(i), "", {}));
    std::string procedure = R"({"id":"p","name":"P","description":"d","trigger":"t","steps":[]})";
    auto refused = call(learned_skills::save_learned_skill, "save_learned_skill",
                        json{{"name", "Busy"}, {"trigger", "t"}, {"description", "d"}, {"procedureJson", procedure}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not create the QIRPack (name collision)");
}

}  // namespace
}  // namespace qir
