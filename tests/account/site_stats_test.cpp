// Site statistics: the refresh loop's timing and rules, the statistics object, and collection
// rounds against an MCP server made with the official SDK over streamable HTTP on loopback
// (tests/peers/mcp/scripted-server.mjs), whose "wp_get_site_overview" answers as a file says.
#include "account/site_stats.hpp"

#include "account/platform_fixture.hpp"
#include "mcp/mcp_credentials.hpp"
#include "support/proc_files.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_llm_server.hpp"
#include "support/mcp_peers.hpp"
#include "workflows/loop_timing.hpp"

#include <atomic>
#include <future>
#include <regex>

namespace qir::site_stats {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

class SiteStats : public test::LoopTiming {};

TEST_F(SiteStats, RefreshLoopRunsEveryMinute) {
    keep(spawn_refresh_loop(app, [this](shell::App&) { record(); }));
    expect_passes_at({60s, 120s, 180s});
}

std::atomic<int> publications{0};
void count_publication(shell::App&) { ++publications; }

class SiteStatsRound : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        clear_cache();
        COLLECTING = false;
        PUBLISH_AFTER_COLLECT = false;
        publications = 0;
        settings::set_publication_hook(count_publication);
        run_scope::set_running_job(std::nullopt);
        answer({{"text", overview(12).dump()}});
        port = server.listening_port();
        ASSERT_GT(port, 0);
        connect("a.example", {{"transport", "http"}, {"url", url()}});
        publications = 0;  // writing the interface's settings asks for a publication of its own
    }
    void TearDown() override {
        settings::set_publication_hook(nullptr);
        run_scope::set_running_job(std::nullopt);
        clear_cache();
        PlatformFixture::TearDown();
    }

    static json overview(int pages) {
        return {{"content_types", {{{"name", "page"}, {"published", pages}, {"drafts", 1}}}}, {"site", {{"wordpress", "6.5.2"}}}};
    }
    void answer(const json& scripted) { test::write_file(overview_file, scripted.dump()); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
    // The connector entries of the interface's settings, by domain.
    void connect(const std::string& domain, json entry) {
        entry["id"] = "wordpress-site@" + domain;
        if (!entry.contains("enabled")) entry["enabled"] = true;
        servers[domain] = entry;
        json list = json::array();
        for (const auto& [_, server_entry] : servers) list.push_back(server_entry);
        ASSERT_TRUE(settings::write_string(app, "qir_settings", json{{"mcpServers", list}}.dump()));
    }
    // Requests that reached the connector so far.
    std::size_t connector_requests() {
        auto text = test::read_file(auth_log);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    json stats_of(const std::string& domain) {
        auto stats = cache_lookup(domain);
        if (!stats) return nullptr;
        stats->erase("updated_at");
        return *stats;
    }

    std::filesystem::path overview_file = dir.path() / "overview.json";
    std::filesystem::path auth_log = dir.path() / "auth.log";
    test::NodeServer server{test::scripted_server(), {"http"}, {{"OVERVIEW_FILE", overview_file.string()}, {"AUTH_LOG", auth_log.string()}}};
    int port = 0;
    std::map<std::string, json> servers;
};

TEST_F(SiteStatsRound, QueryFailuresNameTheirCause) {
    struct Case {
        json scripted;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {{{"text", "refused"}, {"isError", true}}, "the bridge refused the overview"},
        {{{"text", nullptr}}, "empty overview"},
        {{{"text", "<html>"}}, "the overview was not JSON"},
    };
    for (const auto& c : cases) {
        answer(c.scripted);
        auto result = query_site(app, "a.example");
        ASSERT_FALSE(result) << c.failure;
        EXPECT_EQ(result.error(), c.failure);
    }
    answer({{"text", overview(3).dump()}});
    EXPECT_EQ(query_site(app, "a.example").value(), overview(3));

    connect("b.example", {{"transport", "http"}, {"url", "http://127.0.0.1:1/mcp"}});
    EXPECT_EQ(query_site(app, "b.example").error(), "the bridge did not answer");
}

TEST_F(SiteStatsRound, EachOverviewGivesItsStatisticsWithinTheirLimits) {
    auto overview = [](json types, json site = json::object()) { return json{{"content_types", types}, {"site", site}}; };
    const std::vector<std::pair<json, json>> cases = {
        {overview({{{"name", "page"}, {"published", 12}, {"drafts", 3}}, {{"name", "post"}, {"published", 40}, {"drafts", 5}}},
                  {{"wordpress", "6.5.2"}, {"bridge", "1.1.0"}}),
         json{{"pages", 12}, {"posts", 40}, {"drafts", 8}, {"wordpress", "6.5.2"}, {"bridge", "1.1.0"}}},
        {overview({{{"name", "product"}, {"published", 9}, {"drafts", 7}}}), json{{"drafts", 7}}},
        {overview({{{"name", "page"}, {"published", 20'000'000}}, {{"name", "a"}, {"drafts", 9'999'999}}, {{"name", "b"}, {"drafts", 5}}}),
         json{{"pages", 10'000'000}, {"drafts", 10'000'000}}},
        {overview({{{"name", "page"}, {"published", -1}}, {{"name", "post"}, {"published", 2.5}}, {{"name", "x"}, {"drafts", -3}}}), nullptr},
        {overview({{{"name", "page"}, {"published", 1}}, {{"name", "page"}, {"published", 2}}, {{"published", 9}}}), json{{"pages", 2}}},
        {overview(json::array(), {{"wordpress", " 6.5 "}, {"bridge", std::string(21, '1')}}), json{{"wordpress", "6.5"}}},
        {overview(json::array(), {{"wordpress", "6 5"}, {"bridge", "1_1"}}), nullptr},
        {overview(json::array(), {{"wordpress", "6.5+beta-2"}, {"bridge", 11}}), json{{"wordpress", "6.5+beta-2"}}},
        {json{{"other", 1}}, nullptr},
        {json::array(), nullptr},
    };
    for (const auto& [given, expected] : cases) {
        clear_cache();
        answer({{"text", given.dump()}});
        test::LogCapture log;
        collect_site_stats(app, {"a.example"});
        EXPECT_EQ(stats_of("a.example"), expected) << given.dump();
        if (expected.is_null())
            EXPECT_NE(log.text().find("[site-stats] a.example: the overview carried no stats"), std::string::npos) << given.dump();
        else
            EXPECT_TRUE(std::regex_match((*cache_lookup("a.example"))["updated_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    }
}

TEST_F(SiteStatsRound, OnlyAnEnabledHttpConnectionToASafeAddressIsUsedAndNothingStartsOtherwise) {
    const auto marker = dir.path() / "started";
    const std::string start = "touch " + marker.string() + "; exec sleep 600";
    const std::vector<std::pair<std::string, json>> refused = {
        {"stdio.example", {{"transport", "stdio"}, {"command", "/bin/sh"}, {"args", {"-c", start}}}},
        {"default.example", {{"command", "/bin/sh"}, {"args", {"-c", start}}}},
        {"plain.example", {{"transport", "http"}, {"url", "http://198.51.100.7:" + std::to_string(port) + "/mcp"}}},
        {"off.example", {{"transport", "http"}, {"url", url()}, {"enabled", false}}},
    };
    // Processes whose command line names the marker: a server program that was started.
    auto started = [&] {
        std::size_t found = 0;
        for (pid_t pid : test::proc_pids())
            if (test::proc_file(pid, "cmdline").find(marker.string()) != std::string::npos) ++found;
        return found;
    };
    const std::size_t before = connector_requests();
    for (const auto& [domain, entry] : refused) {
        connect(domain, entry);
        EXPECT_EQ(query_site(app, domain).error(), "no usable WordPress connection") << domain;
        EXPECT_EQ(started(), 0u) << domain;
    }
    EXPECT_EQ(query_site(app, "unknown.example").error(), "no usable WordPress connection");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "no server program was started";
    EXPECT_EQ(connector_requests(), before);
}

TEST_F(SiteStatsRound, AVaultSecretNamedBySecureKeysReachesTheServerAsItsBearerToken) {
    connect("a.example", {{"transport", "http"}, {"url", url()}, {"secureKeys", {"MCP_AUTH_TOKEN"}}});
    ASSERT_TRUE(mcp::store_credential("wordpress-site@a.example", "MCP_AUTH_TOKEN", "site-token-123"));
    ASSERT_TRUE(query_site(app, "a.example"));
    EXPECT_NE(test::read_file(auth_log).find("Bearer site-token-123"), std::string::npos) << test::read_file(auth_log);
}

TEST_F(SiteStatsRound, RoundsAskEachSiteAtMostEvery900SecondsAndPublishOnlyWhatChanged) {
    collect_site_stats(app, {"a.example"});
    EXPECT_EQ(stats_of("a.example"), (json{{"pages", 12}, {"drafts", 1}, {"wordpress", "6.5.2"}}));
    EXPECT_TRUE(cache_lookup("a.example")->contains("updated_at"));
    EXPECT_EQ(publications, 1);
    const std::size_t asked = connector_requests();

    // Within 900 s the site is not asked again.
    answer({{"text", overview(13).dump()}});
    clock->advance(899s);
    collect_site_stats(app, {"a.example"});
    EXPECT_EQ(connector_requests(), asked);
    EXPECT_EQ(publications, 1);

    // Equal statistics within the hour stay as they were: no publication.
    answer({{"text", overview(12).dump()}});
    clock->advance(1s);
    const auto first = *cache_lookup("a.example");
    collect_site_stats(app, {"a.example"});
    EXPECT_GT(connector_requests(), asked);
    EXPECT_EQ(*cache_lookup("a.example"), first);
    EXPECT_EQ(publications, 1);

    // An overview without statistics keeps the old ones.
    answer({{"text", json{{"nothing", true}}.dump()}});
    clock->advance(900s);
    collect_site_stats(app, {"a.example"});
    EXPECT_EQ(stats_of("a.example")["pages"], 12);
    EXPECT_EQ(publications, 1);

    // A failure is not retried before 900 s either.
    answer({{"text", "refused"}, {"isError", true}});
    clock->advance(900s);
    collect_site_stats(app, {"a.example"});
    const std::size_t after_failure = connector_requests();
    answer({{"text", overview(30).dump()}});
    clock->advance(600s);
    collect_site_stats(app, {"a.example"});
    EXPECT_EQ(connector_requests(), after_failure);
    EXPECT_EQ(stats_of("a.example")["pages"], 12);

    // Equal statistics after an hour are stored again with a new time, and published.
    answer({{"text", overview(12).dump()}});
    clock->advance(900s);
    collect_site_stats(app, {"a.example"});
    EXPECT_NE((*cache_lookup("a.example"))["updated_at"], first["updated_at"]);
    EXPECT_EQ(publications, 2);

    // A site that leaves the published list leaves the cache.
    collect_site_stats(app, {});
    EXPECT_FALSE(cache_lookup("a.example"));
}

TEST_F(SiteStatsRound, APublishDuringARoundGivesOnePublicationAfterIt) {
    // The publication claims the collecting flag, then starts the round, whose site stays silent.
    const auto held = dir.path() / "held";
    answer({{"hold", held.string()}});
    test::LogCapture log;
    ASSERT_FALSE(COLLECTING.exchange(true));
    spawn_collect(app, {"a.example"});
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(held); }));
    // Two more publications while it runs: each finds the flag taken and asks for one after it.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(COLLECTING.exchange(true));
        PUBLISH_AFTER_COLLECT = true;
    }
    EXPECT_EQ(publications, 0);
    // 25 s of silence on the process clock: the site is given up at its 20 s limit.
    clock->advance(25s);
    ASSERT_TRUE(test::wait_until([&] { return !COLLECTING; }));
    EXPECT_NE(log.text().find("[site-stats] a.example: no stats this round (no answer in 20s)"), std::string::npos) << log.text();
    EXPECT_FALSE(cache_lookup("a.example"));
    EXPECT_FALSE(PUBLISH_AFTER_COLLECT);
    EXPECT_EQ(publications, 1) << "nothing changed, yet the waiting publication is asked for once";

    // A waiting publication and changed statistics together still ask for one.
    answer({{"text", overview(12).dump()}});
    clock->advance(900s);
    PUBLISH_AFTER_COLLECT = true;
    collect_site_stats(app, {"a.example"});
    EXPECT_EQ(publications, 2);
}

// A site that takes the connection and never answers the handshake is given up at the same
// 20 s limit as one that is silent on the overview call.
TEST_F(SiteStatsRound, ASiteSilentWhileConnectingIsGivenUpAtTheLimit) {
    test::FakeLlmServer silent;
    silent.push({.chunks = {}, .hold_reply = true});
    connect("a.example", {{"transport", "http"}, {"url", silent.url("/mcp")}});
    test::LogCapture log;
    ASSERT_FALSE(COLLECTING.exchange(true));
    spawn_collect(app, {"a.example"});
    ASSERT_TRUE(silent.wait_until_holding());
    clock->advance(25s);
    const bool given_up = test::wait_until([&] { return !COLLECTING; });
    if (!given_up) {
        clock->advance(600s);  // whatever limit the connect has of its own, so the round ends before the test does
        silent.release();
        ASSERT_TRUE(test::wait_until([&] { return !COLLECTING; }));
    }
    EXPECT_TRUE(given_up) << "the round still waited on the connect after 25 s";
    EXPECT_NE(log.text().find("[site-stats] a.example: no stats this round (no answer in 20s)"), std::string::npos) << log.text();
    EXPECT_FALSE(cache_lookup("a.example"));
    silent.release();
}

TEST_F(SiteStatsRound, CollectingPausesForARunningSiteJobAndTheLoopAsksAgainAfterwards) {
    run_scope::set_running_job(run_scope::RunningJob{"job-1", "a.example"});
    collect_site_stats(app, {"a.example"});
    EXPECT_TRUE(HELD_BACK);
    EXPECT_EQ(connector_requests(), 0u);
    refresh_stale_sites(app);
    EXPECT_EQ(publications, 0) << "nothing is asked for while paused";

    run_scope::set_running_job(std::nullopt);
    refresh_stale_sites(app);
    EXPECT_EQ(publications, 1) << "the held-back round is asked for again";

    collect_site_stats(app, {"a.example"});
    EXPECT_FALSE(HELD_BACK);
    const int after_round = publications;
    clock->advance(899s);
    refresh_stale_sites(app);
    EXPECT_EQ(publications, after_round);
    clock->advance(1s);
    refresh_stale_sites(app);
    EXPECT_EQ(publications, after_round + 1) << "a site tried 900 s ago is due";
}

}  // namespace
}  // namespace qir::site_stats
