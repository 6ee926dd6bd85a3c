#include "account/clients.hpp"

#include "storage/db_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace qir::app {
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

}  // namespace
}  // namespace qir::app
