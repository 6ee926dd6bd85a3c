// Which engine a message goes to, and how hard it reads: the prefixes first, then the routing
// setting, and without a hosted key always the local model.
#include "conversation/routing.hpp"

#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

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

    // The local engine not answering sends what would stay local to the hosted engine, but
    // only with a hosted key, and never a message that asks for the local one by name.
    EXPECT_EQ(tier_of("What time is it in Oslo?", false, true, false), Tier::Cloud);
    EXPECT_EQ(tier_of("What time is it in Oslo?", false, false, false), Tier::Local);
    EXPECT_EQ(tier_of("@quick What time is it in Oslo?", false, true, false), Tier::Local);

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

// A first run without a local engine and with a hosted key: an easy message is answered by the
// hosted engine instead of failing on the local one; with the local engine answering it stays.
TEST(Routing, AnEasyMessageGoesToTheHostedEngineWhileTheLocalOneDoesNotAnswer) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    auto tier = [&](const char* message) {
        shell::Payload payload = json{{"message", message}};
        auto answer = analyze_request(app, shell::Args("analyze_request", payload));
        EXPECT_TRUE(answer) << answer.error();
        return answer ? json::parse(answer->dump()).value("tier", "") : std::string{};
    };
    test::install_memory_vault(json{{"cloud.anthropic.api_key", "sk-ant-routing-0123456789"}}.dump());
    httplib::Server local_engine;
    local_engine.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"models":[]})", "application/json"); });
    if (!local_engine.bind_to_port("127.0.0.1", 11434)) {
        test::install_memory_vault();
        GTEST_SKIP() << "something else holds the local engine's port 11434";
    }
    std::thread serving([&] { local_engine.listen_after_bind(); });
    EXPECT_EQ(tier("What time is it in Oslo?"), "local");
    EXPECT_EQ(tier("@cloud What time is it in Oslo?"), "cloud");
    local_engine.stop();
    serving.join();
    EXPECT_EQ(tier("What time is it in Oslo?"), "cloud");
    EXPECT_EQ(tier("@quick What time is it in Oslo?"), "local");
    test::install_memory_vault();
    EXPECT_EQ(tier("What time is it in Oslo?"), "local");
}

}  // namespace
}  // namespace qir::routing
