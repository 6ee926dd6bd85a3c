// Deploy jobs: the config id a job names, the deploy run against a python3 stand-in for the
// deploy service on the manual clock (credentials, polling limits, log reports, deadline,
// cancellation on the platform), and the deployer settings the interface reads.
#include "work/jobs.hpp"

#include "account/platform_fixture.hpp"
#include "storage/keystore.hpp"
#include "support/build_paths.hpp"
#include "support/env_override.hpp"
#include "support/line_peer.hpp"
#include "work/jobs_deploy.hpp"

#include <fmt/format.h>

#include <future>

namespace qir::jobs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::PlatformReply;

TEST(DeployConfigId, ThePlanAndTheTextMustAgree) {
    struct Case {
        std::optional<json> plan;
        std::string prompt;
        std::optional<std::int64_t> id;
        std::string refusal;
    };
    const std::string vague = "Could not tell which site to deploy. Include a config id — e.g. \"deploy config 12\". Received: ";
    const Case cases[] = {
        {std::nullopt, "deploy config 12", 12, ""},
        {std::nullopt, "Deploy CONFIG #12 now, config:12 again", 12, ""},
        {std::nullopt, "config_id=12", 12, ""},
        {std::nullopt, "the Config ID: 12 please", 12, ""},
        {std::nullopt, "config 12 and config 13", std::nullopt, vague + "config 12 and config 13"},
        {std::nullopt, "reconfig 12", std::nullopt, vague + "reconfig 12"},
        {std::nullopt, "config 0", std::nullopt, vague + "config 0"},
        {std::nullopt, "config 99999999999999999999", std::nullopt, vague + "config 99999999999999999999"},
        {json{{"config_id", 7}}, "ship it", 7, ""},
        {json{{"config_id", 7}}, "deploy config 7", 7, ""},
        {json{{"config_id", 7}}, "deploy config 8", std::nullopt,
         "The job's plan targets config 7 but its text says config 8. Not deploying either: queue it again."},
        {json{{"config_id", "12"}}, "deploy config 12", std::nullopt, "The job's plan names an unreadable config id: \"12\""},
        {json{{"config_id", 1.5}}, "config 1", std::nullopt, "The job's plan names an unreadable config id: 1.5"},
        {json{{"config_id", 18446744073709551615ull}}, "config 1", std::nullopt,
         "The job's plan names an unreadable config id: 18446744073709551615"},
        {json{{"config_id", nullptr}}, "config 5", 5, ""},
        {json(42), "config 6", 6, ""},
    };
    for (const auto& c : cases) {
        QIRJob job;
        job.prompt = c.prompt;
        job.plan_json = c.plan;
        auto id = deploy_config_id(job);
        if (c.id) {
            ASSERT_TRUE(id) << c.prompt << ": " << id.error();
            EXPECT_EQ(*id, *c.id) << c.prompt;
        } else {
            ASSERT_FALSE(id) << c.prompt;
            EXPECT_EQ(id.error(), c.refusal);
        }
    }
}

TEST(DeployLogTail, TheLastFortyLinesAndFourThousandCharacters) {
    std::string lines;
    for (int i = 1; i <= 50; ++i) lines += fmt::format("line {}\n", i);
    auto tail = log_tail(lines);
    EXPECT_TRUE(tail.starts_with("line 12\n")) << "the last 40 pieces, the empty one after the last break included";
    EXPECT_TRUE(tail.ends_with("line 50\n"));
    EXPECT_EQ(log_tail("short"), "short");
    const std::string wide(4001, 'x');
    EXPECT_EQ(log_tail(wide), "…" + std::string(4000, 'x'));
    const std::string cyrillic = std::string("ж") + std::string(4000, 'y');
    EXPECT_EQ(log_tail(cyrillic), "…" + std::string(4000, 'y')) << "characters, not bytes";
}

class DeployRun : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        sign_in();
        auto first = deployer.read_line();
        ASSERT_TRUE(first);
        port = json::parse(*first)["port"];
        ASSERT_TRUE(keystore::write_entries({{"deployer.url", fmt::format("http://127.0.0.1:{}/", port)}, {"deployer.token", "tok-1"}}));
        platform.reply("PATCH", "/api/qir/jobs/j1/status/", PlatformReply::json(200, {}));
        platform.reply("GET", "/api/qir/jobs/j1/", PlatformReply::json(200, {{"status", "executing"}}));
    }
    void TearDown() override {
        if (running.valid()) running.wait();
        PlatformFixture::TearDown();
    }
    void script(json command) {
        command["op"] = "script";
        ASSERT_TRUE(deployer.send_line(command.dump()));
        ASSERT_TRUE(deployer.read_line());
    }
    json requests() {
        EXPECT_TRUE(deployer.send_line(R"({"op":"requests"})"));
        auto line = deployer.read_line();
        return line ? json::parse(*line)["requests"] : json::array();
    }
    std::size_t request_count() {
        EXPECT_TRUE(deployer.send_line(R"({"op":"count"})"));
        auto line = deployer.read_line();
        return line ? json::parse(*line)["count"].get<std::size_t>() : 0;
    }
    static QIRJob job(std::string prompt = "deploy config 12") {
        QIRJob j;
        j.id = "j1";
        j.prompt = std::move(prompt);
        j.job_type = "deploy";
        return j;
    }
    void start(QIRJob j = job()) {
        auto done = std::make_shared<std::promise<Result<std::string>>>();
        running = done->get_future();
        rt::spawn([this, j, done] { done->set_value(run_deploy(app, j)); });
    }
    // Moves the clock one poll period at a time, each time the run is asleep, until it ends.
    Result<std::string> finish(rt::Duration at_most = 40min) {
        for (rt::Duration moved{0}; moved <= at_most;) {
            if (running.wait_for(1ms) == std::future_status::ready) return running.get();
            if (rt::task_pool_stats().sleeping == 0) continue;
            const std::size_t polls = request_count();
            clock->advance(DEPLOY_POLL_PERIOD);
            moved += DEPLOY_POLL_PERIOD;
            // Every wake polls the deployer or ends the run. Moving on before that poll, as a
            // loaded machine may make us, would move the clock twice for one poll.
            while (request_count() == polls && running.wait_for(1ms) != std::future_status::ready) {
            }
        }
        return fail("still running");
    }
    std::vector<std::string> progress() {
        std::vector<std::string> texts;
        for (auto& r : platform.requests_to("PATCH", "/api/qir/jobs/j1/status/")) texts.push_back(r.json().value("response_text", ""));
        return texts;
    }
    static json poll(const std::string& status, const std::string& log = "") { return {{"status", 200}, {"body", {{"status", status}, {"log_tail", log}}}}; }

    test::LinePeer deployer{{"/usr/bin/python3", (test::source_dir() / "tests" / "support" / "fake_deployer.py").string()}};
    int port = 0;
    std::future<Result<std::string>> running;
};

TEST_F(DeployRun, TheTokenTravelsAsWrittenOrAsBearerWithTheApiKey) {
    const std::pair<const char*, const char*> tokens[] = {{"Bearer abc", "Bearer abc"}, {"Token abc", "Token abc"}, {"abc", "Bearer abc"}, {"bearer abc", "Bearer bearer abc"}};
    ASSERT_TRUE(keystore::write_entries({{"admin.api_key", "key-9"}}));
    script({{"polls", {poll("succeeded", "all good")}}});
    for (auto [stored, sent] : tokens) {
        ASSERT_TRUE(keystore::write_entries({{"deployer.token", stored}}));
        start();
        auto reply = finish();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply, "Deploy finished for config 12.\n\nall good");
        auto seen = requests();
        for (const auto& r : {seen[seen.size() - 2], seen[seen.size() - 1]}) {
            EXPECT_EQ(r["headers"]["Authorization"], sent) << stored;
            EXPECT_EQ(r["headers"]["X-API-Key"], "key-9");
        }
        EXPECT_EQ(json::parse(seen[seen.size() - 2]["body"].get<std::string>()), (json{{"config_id", 12}}));
        EXPECT_EQ(seen.back()["path"], "/deploy/d1");
        script({{"polls", {poll("succeeded", "all good")}}});
    }
    // Without the vault's key, the environment's.
    ASSERT_TRUE(keystore::remove_secret("admin.api_key"));
    test::EnvOverride env("FASTAPI_API_KEY", "from-env");
    start();
    ASSERT_TRUE(finish());
    EXPECT_EQ(requests().back()["headers"]["X-API-Key"], "from-env");
    EXPECT_EQ(progress().at(0), "Requesting deploy of config 12…");
    EXPECT_EQ(progress().at(1), "Deploy d1 queued. Waiting for the runner…");
}

TEST_F(DeployRun, NoTokenOrAnAddressOffThisComputerInTheClearSendsNothing) {
    ASSERT_TRUE(keystore::remove_secret("deployer.token"));
    // A token left in the settings file is not read: start-up moves it into the vault.
    app.stores().open(settings::SETTINGS_FILE).value()->set("deployer_token", "plain");
    start();
    auto reply = finish();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), DEPLOY_NOT_CONFIGURED);

    ASSERT_TRUE(keystore::write_entries({{"deployer.token", "   "}}));
    start();
    EXPECT_EQ(finish().error(), DEPLOY_NOT_CONFIGURED);

    ASSERT_TRUE(keystore::write_entries({{"deployer.token", "tok"}, {"deployer.url", "http://deploy.example:65432"}}));
    start();
    EXPECT_EQ(finish().error(),
              "Not run: the deploy service address http://deploy.example:65432 is neither https nor on this computer, so QIR did not send it "
              "your deploy token.");
    EXPECT_TRUE(requests().empty());
}

TEST_F(DeployRun, TheQueueRequestsFailures) {
    struct Case {
        json post;
        std::string text;
    };
    const Case cases[] = {
        {{{"status", 500}, {"body", "busy"}}, "Deploy request rejected (HTTP 500): busy"},
        {{{"status", 200}, {"body", "not json"}}, "Deploy service returned unreadable JSON: "},
        {{{"status", 200}, {"body", {{"id", 3}}}}, "Deploy service returned no job_id: {\"id\": 3}"},
        {{{"status", 200}, {"body", {{"job_id", ".."}}}}, "Deploy service returned a job_id QIR cannot use in an address: {\"job_id\": \"..\"}"},
    };
    for (const auto& c : cases) {
        script({{"post", c.post}});
        start();
        auto reply = finish();
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().starts_with(c.text)) << reply.error();
    }
    ASSERT_TRUE(keystore::write_entries({{"deployer.url", "http://127.0.0.1:1"}}));
    start();
    EXPECT_TRUE(finish().error().starts_with("Could not reach the deploy service at http://127.0.0.1:1: "));
}

TEST_F(DeployRun, TenMissingRepliesEndTheRun) {
    script({{"polls", json::array()}, {"after", {{"drop", true}}}});
    start();
    auto reply = finish();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("Could not reach the deploy service for d1: ")) << reply.error();
    EXPECT_EQ(requests().size(), 1u + DEPLOY_UNREACHABLE_LIMIT);
}

TEST_F(DeployRun, FiveRefusedPollsAfterAGoodOneEndTheRun) {
    json polls = json::array();
    for (int i = 0; i < 4; ++i) polls.push_back({{"status", 503}, {"body", "wait"}});
    polls.push_back(poll("RUNNING"));
    for (int i = 0; i < 4; ++i) polls.push_back({{"status", 503}, {"body", "wait"}});
    script({{"polls", polls}, {"after", {{"status", 503}, {"body", std::string(400, 'b')}}}});
    start();
    auto reply = finish();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Lost contact with the deploy service (HTTP 503). Deploy d1 may still be running.\n" + std::string(300, 'b'));
    EXPECT_EQ(requests().size(), 1u + 10u) << "the fifth of the later run ends it";
}

TEST_F(DeployRun, AChangingLogIsReportedAtMostEveryTwentySecondsAndTheNewestEndsTheRun) {
    json polls = json::array();
    for (int i = 1; i <= 8; ++i) polls.push_back(poll("RUNNING", fmt::format("step {}", i)));
    polls.push_back(poll("Success", "step 9"));
    script({{"polls", polls}});
    start();
    auto reply = finish();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "Deploy finished for config 12.\n\nstep 9");
    // Polls at 5, 10, ..., 45 s: the log is reported at 20 and 40 s only.
    EXPECT_EQ(progress(), (std::vector<std::string>{"Requesting deploy of config 12…", "Deploy d1 queued. Waiting for the runner…", "step 4", "step 8"}));
    EXPECT_EQ(events_named("qir-job-progress").size(), 4u);
}

TEST_F(DeployRun, TheDeadlineAndThePlatformsCancellationEndTheWait) {
    script({{"after", poll("RUNNING", "still going")}});
    start();
    auto reply = finish();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Deploy d1 did not finish within 30 minutes. Last output:\nstill going");
    EXPECT_EQ(requests().size(), 1u + 360u);

    script({{"polls", {poll("RUNNING", "half way")}}, {"after", poll("RUNNING", "half way")}});
    start();
    for (int i = 0; i < 2000 && requests().size() < 363u; ++i) {
        if (rt::task_pool_stats().sleeping) clock->advance(DEPLOY_POLL_PERIOD);
        std::this_thread::sleep_for(2ms);
    }
    platform.reply("GET", "/api/qir/jobs/j1/", PlatformReply::json(200, {{"status", "cancelled"}}));
    reply = finish();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Deploy cancelled. The runner may still be finishing deploy d1 server-side.\n\nhalf way");
}

class DeployerConfig : public test::PlatformFixture {};

TEST_F(DeployerConfig, TheFirstPresentAddressAndWhetherTheVaultKeepsAToken) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> vault;
        std::vector<std::pair<std::string, std::string>> settings;
        json expected;
    };
    const Case cases[] = {
        {{}, {}, {{"url", ""}, {"has_token", false}}},
        {{{"deployer.url", "https://deploy.example"}, {"deployer.token", "t"}}, {{"deployer_url", "http://other"}},
         {{"url", "https://deploy.example"}, {"has_token", true}}},
        {{{"deployer.url", "  "}}, {{"deployer_url", "http://other"}}, {{"url", ""}, {"has_token", false}}},
        {{}, {{"fastapi_url", "http://127.0.0.1:9000"}}, {{"url", "http://127.0.0.1:9000"}, {"has_token", false}}},
        {{{"deployer.token", " \t"}}, {{"deployer_token", "plain"}}, {{"url", ""}, {"has_token", false}}},
    };
    for (const auto& c : cases) {
        test::install_memory_vault();
        auto store = app.stores().open(settings::SETTINGS_FILE).value();
        for (const char* key : {"deployer_url", "fastapi_url", "deployer_token"}) (void)store->remove(key);
        for (const auto& [k, v] : c.vault) ASSERT_TRUE(keystore::write_entries({{k, v}}));
        for (const auto& [k, v] : c.settings) store->set(k, v);
        EXPECT_EQ(json(deployer_config(app)), c.expected) << c.expected.dump();
    }
}

}  // namespace
}  // namespace qir::jobs
