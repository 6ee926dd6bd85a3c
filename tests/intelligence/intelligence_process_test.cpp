// Business patterns and chat mentions in the real program (--headless, the model key in a
// private gnome-keyring, the Anthropic API a loopback stand-in): a run on demand announces its
// pattern on /events and the next chat turn's system prompt counts it; a reply that names a
// scored contact in capitals logs one chat mention, a 19-byte one nothing. Rows are written and
// read with the sqlcipher shell.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/event_stream.hpp"
#include "support/fake_llm_server.hpp"
#include "support/keyring_session.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace qir {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(IntelligenceProcess, APatternRunReachesTheEventsAndThePromptAndRepliesLogMentions) {
    test::TempDir dir;
    const auto home = dir.path() / "home";
    test::KeyringSession keyring{home};
    ASSERT_EQ(keyring.failure(), "");
    const std::string db_key(64, 'b');
    ASSERT_EQ(keyring.store_vault(json{{"cloud.anthropic.api_key", "sk-ant-intel-process-0123456789"}, {"db.encryption_key", db_key}}.dump()), "");
    test::FakeLlmServer model;
    model.push({.chunks = test::anthropic_text_stream(
                    {R"([{"id":"morning-reports","pattern_type":"timing","title":"Morning reports","description":"Reports go out before nine.","confidence":0.9,"impact_score":0.8,"actionable":true,"suggested_action":"Schedule them"}])"},
                    100, 40)});
    model.push({.chunks = test::anthropic_text_stream({"DANA WHITFIELD ok!!"}, 100, 5)});  // 19 bytes
    model.push({.chunks = test::anthropic_text_stream({"I drafted the follow-up for DANA WHITFIELD as asked."}, 100, 12)});

    const auto data_dir = home / "data" / "com.torvan.qirdesktop";
    fs::create_directories(data_dir);
    test::write_file(data_dir / "settings.json", json{{"cloud_anthropic_base_url", model.url("/v1/messages")}}.dump());

    test::AppProcess app(home, {}, std::string{}, test::Launch{.env = {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}});
    ASSERT_TRUE(app.wait_ready()) << app.output();
    test::EventStream events(app.port(), app.key());
    auto database = [&](const std::string& sql) {
        auto run = test::run_program({test::sqlcipher_shell().string(), "-batch", "-cmd", "PRAGMA key = '" + db_key + "';",
                                      (data_dir / "qir_cache.db").string(), sql});
        EXPECT_EQ(run.status, 0) << run.errors;
        // The key pragma answers "ok" first.
        return run.output.starts_with("ok\n") ? run.output.substr(3) : run.output;
    };
    std::string rows;
    for (int i = 0; i < 10; ++i)
        rows += "INSERT INTO interaction_log (interaction_type, entity_name, day_of_week, hour) VALUES ('tool_call', 'qir_read_file', 2, 9);";
    database(rows + "INSERT INTO relationship_scores (contact_id, contact_name, client_id) VALUES ('c-dana', 'Dana Whitfield', 'client-1');");

    auto run = app.invoke("run_pattern_analysis_cmd");
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_EQ(run.json().size(), 1u) << run.body;
    auto detected = events.wait_for("business-pattern-detected");
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0]["count"], 1);
    EXPECT_EQ(detected[0]["patterns"][0]["id"], "morning-reports");
    EXPECT_THAT(model.requests().at(0).json()["messages"][0]["content"].get<std::string>(), HasSubstr("- qir_read_file: 10 calls\n"));

    for (const char* turn : {"turn-1", "turn-2"}) {
        json args{{"message", "Follow up with Dana"}, {"conversationId", "conv-intel"}, {"history", json::array()}, {"siteDomain", ""},
                  {"siteProducts", json::array()}, {"turnId", turn}, {"attachments", json::array()}, {"providerId", "anthropic"}};
        auto answered = app.invoke("chat_cloud", args.dump());
        ASSERT_EQ(answered.status, 200) << answered.body;
    }
    ASSERT_EQ(model.request_count(), 3u);
    EXPECT_THAT(model.requests()[1].json()["system"].get<std::string>(),
                HasSubstr("1 actionable business pattern was found in the user's data; call qir_get_patterns"));

    const std::string count_sql = "SELECT COUNT(*) || ' ' || group_concat(contact_name || '/' || source || '/' || quality) FROM contact_interactions;";
    std::string logged;
    for (int i = 0; i < 200 && !logged.starts_with("1 "); ++i) {
        logged = database(count_sql);
        if (!logged.starts_with("1 ")) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(logged, "1 Dana Whitfield/auto/administrative\n");
    app.terminate();
    app.wait_exit();
}

}  // namespace
}  // namespace qir
