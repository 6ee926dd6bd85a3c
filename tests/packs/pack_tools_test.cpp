// The model's pack tools through the built-in tool executor, as the start-up installs them:
// what each answers, the optional command description, and pinning beside earlier pins.
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "packs/pack_world.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"

#include <gmock/gmock.h>

namespace qir {
namespace {

using cloud_llm::ToolRun;
using nlohmann::json;
using ::testing::HasSubstr;

class PackTools : public test::PackWorld {
protected:
    ToolRun run(const std::string& tool, const json& args) { return cloud_llm::execute_tool(*app, tool, args, "conv-packs"); }
};

TEST_F(PackTools, EachToolAnswersWhatItDidOrWhyNot) {
    auto created = run("qir_create_skill_pack", {{"name", "Lead Follow-up"}, {"description", "Leads"}, {"tags", {"sales"}}});
    EXPECT_EQ(created.kind, ToolRun::Kind::Done);
    EXPECT_EQ(created.text, "Created skill pack 'Lead Follow-up' with ID: lead-follow-up");
    auto again = run("qir_create_skill_pack", {{"name", "lead follow up"}, {"description", ""}});
    EXPECT_EQ(again.kind, ToolRun::Kind::Failed);
    EXPECT_EQ(again.text, "Skill pack 'lead-follow-up' already exists");

    auto context = run("qir_add_skill_context", {{"pack_id", "lead-follow-up"}, {"filename", "tone.md"}, {"content", "Be brief."}});
    EXPECT_EQ(context.text, "Added context file 'tone.md' to skill pack 'lead-follow-up'.");
    auto procedure = run("qir_add_skill_procedure", {{"pack_id", "lead-follow-up"},
                                                     {"procedure",
                                                      {{"id", "call"}, {"name", "Call"}, {"description", ""}, {"trigger", "call leads"},
                                                       {"steps", json::array({{{"action", "a"}, {"description", "d"}, {"parameters", {{"n", 1.5}}}}})}}}});
    EXPECT_EQ(procedure.text, "Added procedure 'call' to skill pack 'lead-follow-up'.");
    // The description may be left out.
    auto command = run("qir_add_skill_command", {{"pack_id", "lead-follow-up"}, {"trigger", "follow up"}, {"procedure_id", "call"}});
    EXPECT_EQ(command.text, "Added command 'follow up' to skill pack 'lead-follow-up'.");

    auto content = skills::load_pack_content(*app, "lead-follow-up");
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->manifest.tags, (std::vector<std::string>{"sales"}));
    EXPECT_EQ(content->context_files.size(), 1u);
    ASSERT_EQ(content->procedures.size(), 1u);
    EXPECT_EQ(content->procedures[0].steps[0].parameters, R"({"n":1.5})");
    ASSERT_EQ(content->commands.size(), 1u);
    EXPECT_EQ(content->commands[0].description, "");
    EXPECT_EQ(rows("SELECT CAST(version_num AS TEXT) FROM pack_versions WHERE pack_id = 'lead-follow-up'"), (std::vector<std::string>{"1"}))
        << "one snapshot, before the procedure";

    auto bad = run("qir_add_skill_procedure", {{"pack_id", "../lead-follow-up"}, {"procedure", {{"id", "x"}, {"name", "x"}, {"description", ""},
                                                                                                 {"trigger", ""}, {"steps", json::array()}}}});
    EXPECT_EQ(bad.kind, ToolRun::Kind::Failed);
    EXPECT_EQ(bad.text, "Invalid ID: '../lead-follow-up'");
}

TEST_F(PackTools, LoadingAPackPinsItBesideTheOthers) {
    ASSERT_TRUE(skills::set_loaded_pack_ids(*app, {"a", "b", "c", "d"}));
    EXPECT_THAT(run("qir_load_skill_pack", {{"pack_id", "e"}}).text, HasSubstr("Loaded skill pack 'e'"));
    EXPECT_EQ(*skills::loaded_pack_ids(*app), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    auto pinned = run("qir_load_skill_pack", {{"pack_id", "c"}});
    EXPECT_EQ(pinned.kind, ToolRun::Kind::Done);
    EXPECT_EQ(pinned.text, "Skill pack 'c' is already loaded.");
    auto sixth = run("qir_load_skill_pack", {{"pack_id", "f"}});
    EXPECT_EQ(sixth.kind, ToolRun::Kind::Failed);
    EXPECT_EQ(sixth.text, "Cannot load more than 5 skill packs at once");
    EXPECT_EQ(*skills::loaded_pack_ids(*app), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

}  // namespace
}  // namespace qir
