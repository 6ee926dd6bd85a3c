// Connected sites and the active site: the limits, the account's own sites, the switch and
// what it does to pending approvals and the remembered site.
#include "account/site_scope.hpp"

#include "account/platform_fixture.hpp"
#include "storage/db.hpp"
#include "storage/db_open.hpp"
#include "storage/db_support.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"

namespace qir::site_scope {
namespace {

class Sites : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        // The application's schema in a file without a key: the key's derivation would cost
        // most of each test's time and is not what these tests look at.
        auto conn = db::open_encrypted(dir / "qir_cache.db", "");
        ASSERT_TRUE(conn) << conn.error().message;
        database = db::manage(app, std::move(*conn));
        {
            // The account's own client, with one site per product.
            auto held = database->lock();
            test::run_sql(held, R"(INSERT INTO clients (id, name, domain, sites_by_product) VALUES
                ('acct', 'Own', 'own-main.com', '{"seo":[{"domain":"Own-Site.com","name":"Own"}]}'))");
        }
        app.state().manage(queue);
        set_user({{"id", "42"}, {"email", "e"}, {"first_name", ""}, {"last_name", ""}});
        choose_client("c1");
    }
    void choose_client(const std::string& id) { ASSERT_TRUE(settings::set_string(app, "active_client_id", id)); }
    std::optional<std::string> stored_list() { return settings::get_string(app, "connected_sites:42"); }
    void pend(const std::string& id, std::optional<std::string> site) {
        auto pending = queue->pending.lock();
        auto& approval = (*pending)[id];
        approval.id = id;
        approval.site_domain = std::move(site);
    }
    std::set<std::string> pending_ids() {
        std::set<std::string> ids;
        for (const auto& [id, approval] : *queue->pending.lock()) ids.insert(id);
        return ids;
    }

    std::shared_ptr<db::DbState> database;
    std::shared_ptr<approval_gate::ApprovalQueueState> queue = std::make_shared<approval_gate::ApprovalQueueState>();
};

TEST_F(Sites, AddStoresTheCanonicalDomainUnderTheActiveClient) {
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(1'800'000'000));
    auto added = add_connected_site(app, "  Example.COM:443 ", "  My shop  ");
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(*added, (clients::ConnectedSite{"example.com", "My shop", "c1", 1'800'000'000}));
    EXPECT_EQ(stored_list(), R"([{"domain":"example.com","name":"My shop","client_id":"c1","added_at":1800000000}])");

    // Already connected, under any client: answered as stored, nothing changes.
    choose_client("c2");
    auto again = add_connected_site(app, "www.example.com", std::string(300, 'x'));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *added);
    EXPECT_EQ(clients::connected_sites(app).size(), 1u);

    auto unnamed = add_connected_site(app, "blog.example.com", " \t ");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->name, "blog.example.com");
    EXPECT_EQ(unnamed->client_id, "c2");
}

TEST_F(Sites, AddRefusals) {
    const std::string hundred = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // 100 characters, 200 bytes
        return s;
    }();
    EXPECT_TRUE(add_connected_site(app, "hundred.com", hundred)) << "the limit counts characters, not bytes";
    auto too_long = add_connected_site(app, "long.com", hundred + "x");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "The name can be at most 100 characters.");

    EXPECT_EQ(add_connected_site(app, "https://x.com", "x").error(), "Invalid site domain");
    ASSERT_TRUE(settings::store_delete(app, "active_client_id"));
    EXPECT_EQ(add_connected_site(app, "x.com", "x").error(), "Choose a client before adding a site.");
    EXPECT_EQ(add_connected_site(app, "own-site.com", "x").error(), "Choose a client before adding a site.")
        << "the client check comes before the account-site answer";
    set_user({{"id", "not valid!"}});
    EXPECT_EQ(add_connected_site(app, "x.com", "x").error(), "Sign in to add a site.");
}

TEST_F(Sites, TheAccountsOwnSiteIsAnsweredButNotStored) {
    auto own = add_connected_site(app, "www.own-site.com", "Mine");
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(*own, (clients::ConnectedSite{"own-site.com", "Mine", "c1", 0}));
    EXPECT_FALSE(stored_list());
    EXPECT_EQ(remove_connected_site(app, "OWN-SITE.com").error(), "This site comes from your Torvan account and can't be removed here.");
    set_user(nullptr);
    EXPECT_EQ(remove_connected_site(app, "own-site.com").error(), "This site comes from your Torvan account and can't be removed here.")
        << "the account-site test comes before the sign-in test";
    EXPECT_EQ(remove_connected_site(app, "other.com").error(), "Sign in to remove a site.");
}

TEST_F(Sites, AtMostFiftySites) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(add_connected_site(app, fmt::format("site{}.com", i), "s")) << i;
    auto over = add_connected_site(app, "site50.com", "s");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "You can connect at most 50 sites.");
    EXPECT_TRUE(add_connected_site(app, "SITE7.com", "s")) << "re-adding one of the fifty is no new site";
    EXPECT_TRUE(add_connected_site(app, "own-site.com", "s")) << "the account's own sites do not count";
    EXPECT_EQ(clients::connected_sites(app).size(), 50u);
}

TEST_F(Sites, RemoveDropsTheSiteItsTokenAndTheActiveSlot) {
    clock->set_wall(rt::WallTime{} + std::chrono::seconds(1000));
    ASSERT_TRUE(add_connected_site(app, "a.com", "A"));
    ASSERT_TRUE(add_connected_site(app, "b.com", "B"));
    ASSERT_TRUE(keystore::set_secret("mcp.wordpress-site@a.com.MCP_AUTH_TOKEN", "wp-token"));
    ASSERT_TRUE(keystore::set_secret("mcp.wordpress-site@gone.com.MCP_AUTH_TOKEN", "old"));
    ASSERT_TRUE(switch_active_site(app, "a.com", std::nullopt));
    pend("bound", "a.com");

    ASSERT_TRUE(remove_connected_site(app, "WWW.a.com"));
    EXPECT_EQ(stored_list(), R"([{"domain":"b.com","name":"B","client_id":"c1","added_at":1000}])");
    EXPECT_FALSE(keystore::get_secret("mcp.wordpress-site@a.com.MCP_AUTH_TOKEN"));
    EXPECT_EQ(run_scope::active_site(), std::nullopt);
    EXPECT_EQ(pending_ids(), (std::set<std::string>{"bound"})) << "removing the active site withdraws nothing";

    ASSERT_TRUE(remove_connected_site(app, "gone.com")) << "a site not in the list still loses its token";
    EXPECT_FALSE(keystore::get_secret("mcp.wordpress-site@gone.com.MCP_AUTH_TOKEN"));
    EXPECT_EQ(remove_connected_site(app, "a..com").error(), "Invalid site domain");
}

TEST_F(Sites, ListIsTheAccountsStoredSites) {
    clock->set_wall(rt::WallTime{});
    ASSERT_TRUE(add_connected_site(app, "a.com", "A"));
    EXPECT_EQ(clients::to_json(clients::connected_sites(app)[0]).dump(), R"({"domain":"a.com","name":"A","client_id":"c1","added_at":0})");
    set_user(nullptr);
    EXPECT_TRUE(clients::connected_sites(app).empty());
}

TEST_F(Sites, SwitchRefusals) {
    ASSERT_TRUE(add_connected_site(app, "mine.com", "M"));
    choose_client("c2");
    ASSERT_TRUE(add_connected_site(app, "theirs.com", "T"));
    run_scope::set_active_site("theirs.com");
    pend("bound", "theirs.com");

    struct Case {
        std::string domain;
        std::string refusal;
    };
    const Case cases[] = {
        {"  https://mine.com ", "\"https://mine.com\" isn't a valid site domain."},
        {"Mine.com", "mine.com belongs to another client: switch client first."},
        {"stranger.com", "Connect stranger.com first: it isn't one of this client's connected sites."},
    };
    for (const Case& c : cases) {
        auto result = switch_active_site(app, c.domain, std::string("42"));
        ASSERT_FALSE(result) << c.domain;
        EXPECT_EQ(result.error(), c.refusal);
    }
    EXPECT_EQ(run_scope::active_site(), "theirs.com") << "a refused switch changes nothing";
    EXPECT_EQ(pending_ids(), (std::set<std::string>{"bound"}));
    EXPECT_FALSE(saved_active_site(app, "42"));

    ASSERT_TRUE(settings::store_delete(app, "active_client_id"));
    EXPECT_TRUE(switch_active_site(app, "mine.com", std::nullopt)) << "with no client chosen, a site of any client is accepted";
    EXPECT_FALSE(switch_active_site(app, "own-main.com", std::nullopt))
        << "a client with product sites is known by those, not by its own domain";
    EXPECT_TRUE(switch_active_site(app, "own-site.com", std::nullopt));
}

TEST_F(Sites, SwitchWithdrawsApprovalsOfOtherSitesAndRemembersTheSite) {
    ASSERT_TRUE(add_connected_site(app, "a.com", "A"));
    ASSERT_TRUE(add_connected_site(app, "b.com", "B"));
    pend("for-a", "a.com");
    pend("for-b", "b.com");
    pend("no-site", std::nullopt);

    auto failures = switch_active_site(app, "WWW.A.com:443", std::string("42"));
    ASSERT_TRUE(failures) << failures.error();
    EXPECT_EQ(to_json(*failures).dump(), "[]");
    EXPECT_EQ(run_scope::active_site(), "a.com");
    EXPECT_EQ(pending_ids(), (std::set<std::string>{"for-a", "no-site"}));
    EXPECT_TRUE(queue->withdrawn.lock()->contains("for-b"));
    auto expired = events_named(APPROVAL_EXPIRED_EVENT);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].payload_json, R"({"id":"for-b","reason":"withdrawn"})");
    EXPECT_EQ(settings::get_string(app, "active_site_domain:42"), "a.com");
    EXPECT_EQ(saved_active_site(app, "42"), "a.com");

    // The same site again: nothing withdrawn, the site remembered again.
    pend("for-b-again", "b.com");
    ASSERT_TRUE(settings::store_delete(app, "active_site_domain:42"));
    ASSERT_TRUE(switch_active_site(app, "a.com", std::string("42")));
    EXPECT_TRUE(pending_ids().contains("for-b-again"));
    EXPECT_EQ(saved_active_site(app, "42"), "a.com");

    // No site: every site-bound approval goes, the remembered site stays.
    ASSERT_TRUE(switch_active_site(app, std::nullopt, std::string("42")));
    EXPECT_EQ(run_scope::active_site(), std::nullopt);
    EXPECT_EQ(pending_ids(), (std::set<std::string>{"no-site"}));
    EXPECT_EQ(events_named(APPROVAL_EXPIRED_EVENT).size(), 3u);
    EXPECT_EQ(saved_active_site(app, "42"), "a.com");

    // An account id that breaks the rule is never used in a key.
    ASSERT_TRUE(switch_active_site(app, "b.com", std::string("../42")));
    EXPECT_FALSE(settings::get_string(app, "active_site_domain:../42"));
}

TEST_F(Sites, SavedActiveSiteReadsOnlyValidAccounts) {
    ASSERT_TRUE(settings::set_string(app, "active_site_domain:42", "WWW.Example.com."));
    EXPECT_EQ(saved_active_site(app, "42"), "example.com");
    ASSERT_TRUE(settings::set_string(app, "active_site_domain:7", "not a domain"));
    EXPECT_EQ(saved_active_site(app, "7"), std::nullopt);
    EXPECT_EQ(saved_active_site(app, "8"), std::nullopt);
    ASSERT_TRUE(settings::set_string(app, "active_site_domain:" + std::string(65, 'a'), "example.com"));
    EXPECT_EQ(saved_active_site(app, std::string(65, 'a')), std::nullopt);
    ASSERT_TRUE(settings::set_string(app, "active_site_domain:a/b", "example.com"));
    EXPECT_EQ(saved_active_site(app, "a/b"), std::nullopt);
}

}  // namespace
}  // namespace qir::site_scope
