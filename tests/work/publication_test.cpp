// The workspace publication against the fake platform on the manual clock, driven by writes of
// the workspace registry: one publication per burst, the unchanged rule, the statistics
// refusal, the refresh after a 401, and the body's contents.
#include "work/job_workspace.hpp"

#include "account/platform_fixture.hpp"
#include "account/site_stats.hpp"
#include "support/run_program.hpp"
#include "work/job_workspace_publish.hpp"
#include "work/jobs.hpp"
#include "work/jobs_platform.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

namespace qir::job_workspace {
namespace {

using namespace std::chrono_literals;
using test::FakePlatform;
using test::PlatformReply;

class Publication : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        reset_publish_state();
        site_stats::clear_cache();
        settings::set_publication_hook(schedule_publish);
        platform.reply("POST", PUBLISH_PATH, PlatformReply::json(200, {{"ok", true}}));
        std::filesystem::create_directories(dir / "site-a");
    }
    void TearDown() override {
        settings::set_publication_hook(nullptr);
        PlatformFixture::TearDown();
        reset_publish_state();
    }

    // The store write that save_workspaces ends in (the command's guard is not what these
    // tests look at).
    void save_workspaces(const nlohmann::json& registry) {
        ASSERT_TRUE(settings::write_string(app, "qir_workspaces", registry.dump()));
    }
    nlohmann::json registry(const std::string& name = "Site A") {
        return {{"workspaces",
                 {{{"id", "w1"}, {"name", name}, {"path", (dir / "site-a").string()}},
                  {{"id", "w2"}, {"name", "Hidden"}, {"path", (dir / "site-a").string()}, {"hidden", true}},
                  {{"id", "w3"}, {"name", "Gone"}, {"path", (dir / "missing").string()}}}}};
    }
    // Moves the clock past the publication's wait until `count` publications reached the
    // platform. The clock moves in steps of the wait only, and slowly: the requests' own time
    // limits run on the same clock.
    bool published(std::size_t count) {
        for (int step = 0; step < 20; ++step) {
            clock->advance(PUBLISH_DELAY);
            if (platform.wait_for("POST", PUBLISH_PATH, count, 3s)) return true;
        }
        return false;
    }
    // No further publication comes after the wait has passed twice.
    void expect_no_more(std::size_t count) {
        for (int step = 0; step < 2; ++step) {
            clock->advance(PUBLISH_DELAY);
            EXPECT_FALSE(platform.wait_for("POST", PUBLISH_PATH, count + 1, 500ms));
        }
    }
    std::vector<test::PlatformRequest> sent() { return platform.requests_to("POST", PUBLISH_PATH); }
};

TEST_F(Publication, ABurstOfWritesMakesOnePublicationOfTheVisibleWorkspaces) {
    sign_in();
    for (int i = 0; i < 10; ++i) save_workspaces(registry(fmt::format("Site A {}", i)));
    ASSERT_TRUE(published(1));
    expect_no_more(1);
    auto request = sent().at(0);
    EXPECT_EQ(request.header("X-Client-Type"), "qir-desktop");
    EXPECT_EQ(request.header("X-QIR-Device"), jobs::device_id(app));
    EXPECT_EQ(request.bearer(), *secret(auth::ACCESS_TOKEN));
    auto body = request.json();
    EXPECT_EQ(body["workspaces"], (nlohmann::json::array({{{"id", "w1"}, {"name", "Site A 9"}}})));
    EXPECT_EQ(body["sites"], nlohmann::json::array());
    EXPECT_EQ(request.body.find(dir.path().string()), std::string::npos) << "no path is ever sent";

    // Nothing changed: the next publication is not sent.
    save_workspaces(registry("Site A 9"));
    expect_no_more(1);
    // A changed token or base address sends the same body again.
    auto [access, refresh] = platform.issue_tokens();
    ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
    save_workspaces(registry("Site A 9"));
    ASSERT_TRUE(published(2));
    ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url() + "/"));
    save_workspaces(registry("Site A 9"));
    ASSERT_TRUE(published(3));
}

TEST_F(Publication, NotSignedInSendsNothing) {
    save_workspaces(registry());
    expect_no_more(0);
}

TEST_F(Publication, AFailedAnswerMakesTheNextPublicationGoOut) {
    sign_in();
    platform.reply_once("POST", PUBLISH_PATH, {PlatformReply::json(500, {{"detail", "down"}})});
    save_workspaces(registry());
    ASSERT_TRUE(published(1));
    save_workspaces(registry());
    ASSERT_TRUE(published(2)) << "a 500 clears the accepted hash";
    save_workspaces(registry());
    expect_no_more(2);
}

TEST_F(Publication, AnUnauthorizedAnswerRefreshesOnceUntilAnotherAnswerComes) {
    sign_in();
    platform.reply("POST", PUBLISH_PATH, PlatformReply::json(401, {{"detail", "expired"}}), false);
    save_workspaces(registry());
    ASSERT_TRUE(published(1));
    // The refresh succeeded and asked for another publication, which gets 401 again: no second refresh.
    ASSERT_TRUE(published(2));
    expect_no_more(2);
    EXPECT_EQ(platform.count("POST", FakePlatform::REFRESH), 1u);
}

TEST_F(Publication, ARefreshedRequestAsksForExactlyOnePublication) {
    sign_in();
    platform.reply("GET", "/api/x/", PlatformReply::json(200, {}));
    platform.expire_access_tokens();
    ASSERT_TRUE(jobs::platform_api_request(app, "GET", "/api/x/", std::nullopt, std::nullopt));
    ASSERT_TRUE(published(1));
    expect_no_more(1);
}

TEST_F(Publication, ConnectorSitesAreListedOnceWithTheirLabelsAndStatistics) {
    sign_in();
    nlohmann::json servers = nlohmann::json::array();
    // 150 connected sites of the account's own: only 100 are sent.
    std::vector<clients::ConnectedSite> connected;
    for (int i = 0; i < 150; ++i) connected.push_back({fmt::format("site{}.example", i), i == 0 ? " \t\x01 " : "Site", "c1", 1});
    ASSERT_TRUE(settings::write_string(app, clients::connected_sites_key("42"), clients::connected_sites_json(connected)));
    servers.push_back({{"id", "wordpress-site@site0.example"}, {"enabled", true}, {"url", "https://site0.example/mcp"}});
    servers.push_back({{"id", "wordpress-site@Site1.example"}, {"enabled", true}, {"url", "https://site1.example/mcp"}});
    servers.push_back({{"id", "wordpress-site@site2.example"}, {"enabled", true}, {"url", "http://site2.example/mcp"}});
    site_stats::lock_cache()->insert_or_assign("site0.example", site_stats::CacheEntry{nlohmann::json{{"pages", 3}}});
    ASSERT_TRUE(settings::store_set(app, "qir_settings", nlohmann::json{{"mcpServers", servers}}.dump()));
    save_workspaces(registry());
    ASSERT_TRUE(published(1));
    auto body = sent().back().json();
    ASSERT_EQ(body["sites"].size(), MAX_PUBLISHED_SITES);
    const auto& first = body["sites"][0];
    EXPECT_EQ(first, (nlohmann::json{{"domain", "site0.example"}, {"label", "site0.example"}, {"connected", true}, {"active", false},
                                     {"stats", {{"pages", 3}}}}));
    EXPECT_EQ(body["sites"][1]["domain"], "site2.example") << "an id not in canonical form is skipped";
    EXPECT_EQ(body["sites"][1]["connected"], false) << "plain http to another host is not a connection";
}

// A 400 to a body with statistics: the same body without them goes at once, and bodies go
// without them for 6 hours; after that they are tried again. A 400 to a body without
// statistics is only logged.
TEST_F(Publication, AStatisticsRefusalLeavesThemOutForSixHours) {
    sign_in();
    ASSERT_TRUE(settings::write_string(app, clients::connected_sites_key("42"),
                                       clients::connected_sites_json({{"shop.example", "Shop", "c1", 1}})));
    // Statistics go with connected sites only: the site's connector is configured.
    nlohmann::json servers = nlohmann::json::array({{{"id", "wordpress-site@shop.example"}, {"enabled", true}, {"url", "https://shop.example/mcp"}}});
    ASSERT_TRUE(settings::store_set(app, "qir_settings", nlohmann::json{{"mcpServers", servers}}.dump()));
    site_stats::lock_cache()->insert_or_assign("shop.example", site_stats::CacheEntry{nlohmann::json{{"orders", 12}}});
    auto with_stats = [](const test::PlatformRequest& request) {
        auto body = request.json();
        return std::ranges::any_of(body["sites"], [](const nlohmann::json& site) { return site.contains("stats"); });
    };
    // The clock moves by hours only once the publication has taken its answer: a request
    // still waiting would meet its own time limit on the same clock.
    auto answered = [&](std::optional<std::uint64_t> before) {
        for (int i = 0; i < 2000 && *lock_accepted_hash() == before; ++i) std::this_thread::sleep_for(5ms);
        return *lock_accepted_hash() != before;
    };
    platform.reply_once("POST", PUBLISH_PATH, {PlatformReply::json(400, {{"stats", "unknown field"}})});
    save_workspaces(registry());
    ASSERT_TRUE(published(2));
    ASSERT_TRUE(answered(std::nullopt));
    auto bodies = sent();
    EXPECT_TRUE(with_stats(bodies[0]));
    EXPECT_FALSE(with_stats(bodies[1])) << "the retry leaves the statistics out";
    EXPECT_EQ(bodies[1].json()["workspaces"], bodies[0].json()["workspaces"]);

    struct Step {
        std::chrono::seconds later;
        bool stats_sent;
    };
    const Step steps[] = {{1h, false}, {4h, false}, {1h, true}};
    std::size_t count = 2;
    for (const auto& [later, stats_sent] : steps) {
        clock->advance(later);
        const auto before = *lock_accepted_hash();
        save_workspaces(registry(fmt::format("Site {}", count)));
        ASSERT_TRUE(published(++count));
        ASSERT_TRUE(answered(before));
        EXPECT_EQ(with_stats(sent().back()), stats_sent) << count;
    }

    site_stats::clear_cache();
    platform.reply_once("POST", PUBLISH_PATH, {PlatformReply::json(400, {{"detail", "bad"}})});
    save_workspaces(registry("Without statistics"));
    ASSERT_TRUE(published(++count));
    EXPECT_FALSE(with_stats(sent().back()));
    expect_no_more(count);
}

TEST(PublishHash, SipHashMatchesPythonsBytesHash) {
    for (std::size_t length : {1u, 7u, 8u, 9u, 100u}) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
        std::string hex;
        for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
        auto run = test::run_program({"/usr/bin/python3", "-c", fmt::format("print(hash(bytes.fromhex('{}')))", hex)},
                                     {{"PYTHONHASHSEED", "0"}});
        ASSERT_EQ(run.status, 0) << run.errors;
        auto ours = static_cast<std::int64_t>(siphash13(bytes));
        if (ours == -1) ours = -2;  // Python's -1 means an error, so its hash turns it into -2
        EXPECT_EQ(fmt::format("{}\n", ours), run.output) << length;
    }
}

TEST(SiteLabels, ControlCharactersGoAndBlankNamesGiveTheDomain) {
    const std::tuple<std::string, std::string> cases[] = {
        {"  My\x01 Site\x7f ", "My Site"},
        {" \t\x02 ", "example.com"},
        {"\xc2\x85Shop", "Shop"},
        {std::string(130, 'a'), std::string(120, 'a')},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(site_label(name, "example.com"), label) << name;
}

}  // namespace
}  // namespace qir::job_workspace
