// skill_list_packs through the command bridge of the real --headless binary: the shipped
// packs it seeds at start-up and packs already in its data folder, in the interface's form.
#include "support/app_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::test {
namespace {

namespace fs = std::filesystem;

TEST(SkillsBridgeProcess, TheListComesSortedWithCategoriesAndWithoutPresets) {
    TempDir home;
    fs::path packs = home.path() / "data" / "com.torvan.qirdesktop" / "skill-packs";
    write_file(packs / "agent-kit" / "manifest.json", R"({"id":"agent-kit","name":"Agent Kit","description":"d","tags":["notes"]})");
    write_file(packs / "preset" / "manifest.json",
               R"({"id":"preset","name":"alpha preset","description":"d","tags":["python"],"kestrum_preset":{"id":"x"}})");
    write_file(packs / "broken" / "manifest.json", R"({"id":"broken"})");

    AppProcess app(home.path());
    ASSERT_TRUE(app.wait_ready()) << app.output();
    auto answer = app.invoke("skill_list_packs");
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto list = nlohmann::ordered_json::parse(answer.body);
    std::vector<std::string> listed;
    for (const auto& pack : list) listed.push_back(pack["name"].get<std::string>() + " / " + pack["category"].get<std::string>());
    EXPECT_EQ(listed, (std::vector<std::string>{"Agent Kit / AI & ML", "Git Daily Stand-up / Development", "Summarize a Folder / Business",
                                                "Weekly Report / Business", "alpha preset / Development"}));
    // Each manifest comes with its fields in declaration order, the preset left out.
    std::vector<std::string> keys;
    for (const auto& [key, _] : list.back().items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "version", "author", "tags", "category", "pack_type", "icon",
                                              "created_at", "updated_at", "required_mcp_servers", "optional_mcp_servers", "procedure_count",
                                              "context_file_count", "always_loaded", "on_install", "permissions"}));
    app.terminate();
    EXPECT_EQ(app.wait_exit(), 0);
}

}  // namespace
}  // namespace qir::test
