// Which engine a message goes to, and how hard it reads: the prefixes first, then the routing
// setting, and without a hosted key always the local model.
#include "conversation/routing.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::routing {
namespace {

using nlohmann::json;

TEST(Routing, PrefixesSettingAndKeyDecideTheTier) {
    const std::string hard = "Please refactor this code and then write a report comparing the two designs step by step.";
    struct Case {
        const char* message;
        bool preferred_only;
        bool key;
        Tier tier;
    };
    const Case cases[] = {
        {"What time is it in Oslo?", false, true, Tier::Local},
        {"What time is it in Oslo?", true, true, Tier::Cloud},
        {"@cloud What time is it in Oslo?", false, true, Tier::Cloud},
        {"@quick What time is it in Oslo?", true, true, Tier::Local},
        {"@quickly what time is it?", true, true, Tier::Cloud},  // not the prefix
        {hard.c_str(), false, true, Tier::Cloud},
        {hard.c_str(), true, false, Tier::Local},
        {"@cloud hello", true, false, Tier::Local},
    };
    for (const Case& c : cases) EXPECT_EQ(tier_of(c.message, c.preferred_only, c.key), c.tier) << c.message << " " << c.preferred_only << c.key;

    EXPECT_EQ(difficulty_of("Thanks!"), Difficulty::Easy);
    EXPECT_EQ(difficulty_of("Can you review my plan?"), Difficulty::Moderate);
    EXPECT_EQ(difficulty_of(hard), Difficulty::Hard);
    EXPECT_EQ(strip_route_prefix("@quick hi"), "hi");
    EXPECT_EQ(strip_route_prefix("@cloud  hi"), " hi");
    EXPECT_EQ(strip_route_prefix("hi @quick"), "hi @quick");
}

TEST(Routing, TheCommandsAnswerFromTheStoredKeysAndSetting) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto call = [&](auto body, const char* message) {
        shell::Payload payload = json{{"message", message}};
        auto answer = body(app, shell::Args("routing", payload));
        EXPECT_TRUE(answer) << answer.error();
        return json::parse(answer->dump());
    };
    test::install_memory_vault();
    const char* hard = "Implement the algorithm, debug it, and write a report on the architecture.";
    EXPECT_EQ(call(analyze_request, hard), (json{{"tier", "local"}, {"difficulty", "hard"}, {"delegate", true}}));
    test::install_memory_vault(json{{"cloud.openai.api_key", "sk-routing-0123456789"}}.dump());
    EXPECT_EQ(call(analyze_request, hard), (json{{"tier", "cloud"}, {"difficulty", "hard"}, {"delegate", true}}));
    EXPECT_EQ(call(classify_message, "hi"), "local");
    ASSERT_TRUE(settings::write_string(app, "llm_routing_mode", "preferred_only"));
    EXPECT_EQ(call(classify_message, "hi"), "cloud");
    EXPECT_EQ(call(analyze_request, "@quick hi"), (json{{"tier", "local"}, {"difficulty", "easy"}, {"delegate", false}}));
    test::install_memory_vault();
}

}  // namespace
}  // namespace qir::routing
