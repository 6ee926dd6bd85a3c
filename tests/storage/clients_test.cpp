#include "storage/clients.hpp"

#include "protection/guarded_settings.hpp"
#include "shell/app.hpp"
#include "storage/db_support.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qir::clients {
namespace {

TEST(Clients, NormalizeSiteDomain) {
    struct Case {
        std::string input;
        std::optional<std::string> domain;
    };
    const std::string label63(63, 'a');
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    const Case cases[] = {
        {"  WWW.Example.COM.  ", "example.com"},
        {"\xE3\x80\x80" "example.com\xC2\xA0", "example.com"},  // Unicode white space around it
        {"www.www.example.com", "www.example.com"},
        {"www.", "www"},
        {"localhost", "localhost"},
        {"127.0.0.1", "127.0.0.1"},
        {"example.com:443", "example.com"},
        {"example.com:80", "example.com"},
        {"example.com:080", "example.com"},
        {"www.example.com:00443", "example.com"},
        {"example.com:8080", "example.com:8080"},
        {"example.com.:8080", "example.com:8080"},
        {"example.com:08080", "example.com:8080"},
        {"example.com:", std::nullopt},
        {"example.com:0", std::nullopt},
        {"example.com:65536", std::nullopt},
        {"example.com:65535", "example.com:65535"},
        {"example.com:123456", std::nullopt},
        {"example.com:+80", std::nullopt},
        {":8080", std::nullopt},
        {"https://example.com", std::nullopt},
        {"[::1]:8080", std::nullopt},
        {".example.com", std::nullopt},
        {"a..b.com", std::nullopt},
        {"exa_mple.com", std::nullopt},
        {"ex ample.com", std::nullopt},
        {"caf\xC3\xA9.com", std::nullopt},
        {"example.com/path", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
        {host253, host253},
        {host253 + "c", std::nullopt},
        {"www." + host253, host253},  // the prefix goes before the length is measured
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_site_domain(c.input), c.domain) << '"' << c.input << '"';
}

class ClientListing : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        conn.reset(raw);
        test::run_sql(conn.get(), R"(CREATE TABLE clients (
            id TEXT PRIMARY KEY, name TEXT, domain TEXT NOT NULL DEFAULT '', plan TEXT NOT NULL DEFAULT 'Unknown',
            products TEXT NOT NULL DEFAULT '[]', status TEXT NOT NULL DEFAULT 'healthy',
            sites_by_product TEXT NOT NULL DEFAULT '{}', product_catalog TEXT NOT NULL DEFAULT '[]',
            updated_at TEXT NOT NULL DEFAULT (datetime('now'))))");
    }
    db::Connection conn;
};

TEST_F(ClientListing, DecodesEveryColumnInNameOrder) {
    test::run_sql(conn.get(), R"(INSERT INTO clients (id, name, domain, plan, products, status, sites_by_product, product_catalog) VALUES
        ('c2', 'Zeta', 'zeta.io', 'Pro', '["seo","ads"]', 'warning',
         '{"seo":[{"domain":"Zeta.io","name":"Main","extra":1},["blog.zeta.io","Blog"]],"ads":[]}',
         '[{"slug":"seo","name":"SEO","description":"d","color":"#fff","subscribed":true,"tier_name":"Gold","tier_level":-1,"pricing_url":"u"}]'),
        ('c1', 'Alpha', 'alpha.com', 'Basic', '[]', 'healthy', '{}', '[]'))");
    auto clients = list_clients(conn.get());
    ASSERT_TRUE(clients) << clients.error();
    ASSERT_EQ(clients->size(), 2u);
    EXPECT_EQ((*clients)[0].name, "Alpha");
    const ClientRecord& zeta = (*clients)[1];
    EXPECT_EQ(zeta.id, "c2");
    EXPECT_EQ(zeta.domain, "zeta.io");
    EXPECT_EQ(zeta.plan, "Pro");
    EXPECT_EQ(zeta.status, "warning");
    EXPECT_EQ(zeta.products, (std::vector<std::string>{"seo", "ads"}));
    ASSERT_EQ(zeta.sites_by_product.size(), 2u);
    const auto& seo = zeta.sites_by_product.at("seo");
    ASSERT_EQ(seo.size(), 2u);
    EXPECT_EQ(seo[0].domain, "Zeta.io");
    EXPECT_EQ(seo[1].name, "Blog");
    EXPECT_TRUE(zeta.sites_by_product.at("ads").empty());
    ASSERT_EQ(zeta.product_catalog.size(), 1u);
    EXPECT_TRUE(zeta.product_catalog[0].subscribed);
    EXPECT_EQ(zeta.product_catalog[0].tier_level, -1);
    EXPECT_EQ(zeta.product_catalog[0].color, "#fff");
}

TEST_F(ClientListing, UndecodableJsonColumnsGiveEmptyValues) {
    test::run_sql(conn.get(), R"(INSERT INTO clients (id, name, products, sites_by_product, product_catalog) VALUES
        ('a', 'A', 'not json', '{"seo":[{"domain":"a.com"}]}', '[{"slug":"s","name":"n","description":"d","subscribed":false,"tier_name":"t","tier_level":1,"pricing_url":"u"}]'),
        ('b', 'B', '["x",1]', '{"seo":[{"domain":"a.com","name":"A","name":"B"}]}', '[]'),
        ('c', 'C', '[]', '{"seo":[]}', '[{"slug":"s","name":"n","description":"d","color":"c","subscribed":false,"tier_name":"t","tier_level":2147483648,"pricing_url":"u"}]'))");
    test::run_sql(conn.get(), "UPDATE clients SET sites_by_product = 42 WHERE id = 'c'");
    auto clients = list_clients(conn.get());
    ASSERT_TRUE(clients) << clients.error();
    ASSERT_EQ(clients->size(), 3u);
    for (const ClientRecord& client : *clients) {
        EXPECT_TRUE(client.sites_by_product.empty()) << client.id;  // missing name, duplicate member, a number
        EXPECT_TRUE(client.product_catalog.empty()) << client.id;   // missing color, tier level beyond 32 bits
    }
    EXPECT_TRUE((*clients)[0].products.empty());
    EXPECT_TRUE((*clients)[1].products.empty());
}

TEST_F(ClientListing, ANullTextColumnFailsTheWholeListing) {
    test::run_sql(conn.get(), "INSERT INTO clients (id, name) VALUES ('a', 'A'), ('b', NULL)");
    auto clients = list_clients(conn.get());
    ASSERT_FALSE(clients);
    EXPECT_NE(clients.error().find("name"), std::string::npos) << clients.error();
}

ClientRecord client(std::string id, std::string domain, std::map<std::string, std::vector<Site>> sites = {}) {
    ClientRecord record;
    record.id = std::move(id);
    record.name = record.id;
    record.domain = std::move(domain);
    record.sites_by_product = std::move(sites);
    return record;
}

TEST(Clients, AccountSiteDomainsUseProductSitesBeforeTheClientsOwnDomain) {
    const std::vector<ClientRecord> clients = {
        client("a", "Own-A.com", {{"seo", {{"WWW.Shop.com", "Shop"}, {"not a domain", "x"}}}, {"ads", {}}}),
        client("b", "b.com:443"),
        client("c", "https://c.com"),
        client("d", "shop.com"),
    };
    EXPECT_EQ(account_site_domains(clients), (std::set<std::string>{"b.com", "shop.com"}))
        << "a's own domain is not used while it has products; c's does not normalise";
    EXPECT_TRUE(account_site_domains({}).empty());
}

class SignedInAccount : public ::testing::Test {
protected:
    void set_user(const nlohmann::json& user) {
        auto store = app.stores().open(settings::SETTINGS_FILE);
        ASSERT_TRUE(store);
        (*store)->set("auth_user", user);
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(SignedInAccount, AccountIdFollowsTheRule) {
    struct Case {
        nlohmann::json id;
        std::optional<std::string> account;
    };
    const Case cases[] = {
        {"abc-DEF_09", "abc-DEF_09"},
        {42, "42"},
        {-7, "-7"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt},
        {1.5, std::nullopt},
        {18446744073709551615ull, std::nullopt},
        {"has space", std::nullopt},
        {"a.b", std::nullopt},
        {"a/b", std::nullopt},
        {"", std::nullopt},
        {"caf\xC3\xA9", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {nlohmann::json::array(), std::nullopt},
    };
    for (const Case& c : cases) {
        set_user({{"id", c.id}, {"email", "e"}});
        EXPECT_EQ(account_id(app), c.account) << c.id.dump();
    }
    set_user(nlohmann::json::array({1}));
    EXPECT_EQ(account_id(app), std::nullopt);
    set_user({{"email", "e"}});
    EXPECT_EQ(account_id(app), std::nullopt);
}

TEST_F(SignedInAccount, ConnectedSitesAreReadUnderTheAccountsOwnKey) {
    set_user({{"id", 42}});
    ASSERT_TRUE(settings::set_string(app, "connected_sites:42", R"([{"domain":"Example.com","name":"E","client_id":"c1","added_at":5}])"));
    ASSERT_TRUE(settings::set_string(app, "connected_sites:7", R"([{"domain":"other.com","name":"O","client_id":"c1","added_at":5}])"));
    EXPECT_EQ(connected_sites(app), (std::vector<ConnectedSite>{{"example.com", "E", "c1", 5}}));
    set_user({{"id", 1.5}});
    EXPECT_TRUE(connected_sites(app).empty()) << "no valid account id: every list reads as empty";
}

TEST(Clients, ParseConnectedSitesKeepsWhatDecodes) {
    struct Case {
        const char* label;
        std::optional<std::string> text;
        std::vector<ConnectedSite> sites;
    };
    const Case cases[] = {
        {"absent", std::nullopt, {}},
        {"not JSON", "[{", {}},
        {"not an array", R"({"domain":"a.com"})", {}},
        {"first of two spellings wins",
         R"([{"domain":"Example.com","name":"First","client_id":"c1","added_at":1},{"domain":"example.com","name":"Second","client_id":"c2","added_at":2}])",
         {{"example.com", "First", "c1", 1}}},
        {"blank client dropped", R"([{"domain":"a.com","name":"A","client_id":"   ","added_at":1},{"domain":"b.com","name":"B","client_id":"c","added_at":2}])",
         {{"b.com", "B", "c", 2}}},
        {"missing added_at dropped", R"([{"domain":"a.com","name":"A","client_id":"c"}])", {}},
        {"array form accepted, extra members ignored",
         R"([["www.A.com:443","A","c",9],{"domain":"b.com","name":"B","client_id":"c","added_at":-3,"extra":true}])",
         {{"a.com", "A", "c", 9}, {"b.com", "B", "c", -3}}},
        {"array of three dropped", R"([["a.com","A","c"]])", {}},
        {"repeated member drops only its element",
         R"([{"domain":"a.com","name":"A","name":"B","client_id":"c","added_at":1},{"domain":"b.com","name":"B","client_id":"c","added_at":2}])",
         {{"b.com", "B", "c", 2}}},
        {"fraction and too large a number dropped",
         R"([{"domain":"a.com","name":"A","client_id":"c","added_at":1.5},{"domain":"b.com","name":"B","client_id":"c","added_at":9223372036854775808}])",
         {}},
        {"domain that does not normalise dropped", R"([{"domain":"https://a.com","name":"A","client_id":"c","added_at":1}])", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_connected_sites(c.text), c.sites) << c.label;
}

TEST(Clients, StoredFormsAreCompactInFieldOrder) {
    EXPECT_EQ(connected_sites_json({{"a.com", "A \"x\"", "c1", 0}}), R"([{"domain":"a.com","name":"A \"x\"","client_id":"c1","added_at":0}])");
    EXPECT_EQ(connected_sites_json({}), "[]");
    EXPECT_EQ(clients::ser_product_catalog({{"seo", "SEO", "d", "#888", false, "Free", -1, "https://p"}}),
              R"([{"slug":"seo","name":"SEO","description":"d","color":"#888","subscribed":false,"tier_name":"Free","tier_level":-1,"pricing_url":"https://p"}])");
    EXPECT_EQ(clients::ser_product_catalog({}), "[]");
    EXPECT_EQ(clients::ser_sites_by_product({}), "{}");
    EXPECT_EQ(clients::ser_sites_by_product({{"seo", {{"a.com", "A"}}}, {"ads", {}}}), R"({"ads":[],"seo":[{"domain":"a.com","name":"A"}]})");
    // What the writers produce, the readers take back.
    auto sites = parse_sites_by_product(clients::ser_sites_by_product({{"seo", {{"a.com", "A"}}}}));
    ASSERT_TRUE(sites);
    EXPECT_EQ(sites->at("seo")[0].domain, "a.com");
    auto catalog = parse_product_catalog(clients::ser_product_catalog({{"s", "n", "d", "c", true, "t", 3, "u"}}));
    ASSERT_TRUE(catalog);
    EXPECT_EQ((*catalog)[0].tier_level, 3);
}

TEST_F(SignedInAccount, ActiveClientIsTheNamedOneElseTheFirst) {
    const std::vector<ClientRecord> clients = {client("first", ""), client("Second", "")};
    EXPECT_EQ(clients::active_client(app, clients)->id, "first") << "no active client chosen";
    ASSERT_TRUE(settings::set_string(app, "active_client_id", "Second"));
    EXPECT_EQ(clients::active_client(app, clients)->id, "Second");
    ASSERT_TRUE(settings::set_string(app, "active_client_id", "second"));
    EXPECT_EQ(clients::active_client(app, clients)->id, "first") << "ids compare byte for byte";
    ASSERT_TRUE(settings::set_string(app, "active_client_id", "gone"));
    EXPECT_EQ(clients::active_client(app, clients)->id, "first");
    EXPECT_FALSE(clients::active_client(app, {}));
}

}  // namespace
}  // namespace qir::clients
