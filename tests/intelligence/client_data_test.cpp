// The client, insight, report and lead commands over fixture rows in a real SQLCipher file;
// the live report and the comparison against the account service's stand-in.
#include "intelligence/intelligence.hpp"

#include "account/auth.hpp"
#include "intelligence/intelligence_world.hpp"
#include "shell/ipc.hpp"
#include "storage/keystore.hpp"
#include "support/fake_platform.hpp"

#include <gmock/gmock.h>

namespace qir::intelligence {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

class ClientData : public test::IntelligenceWorld {
protected:
    void SetUp() override {
        IntelligenceWorld::SetUp();
        ASSERT_TRUE(settings::write_string(app, "api_base_url", platform.base_url()));
        sql(R"SQL(
INSERT INTO clients (id, name, domain, plan, products, status, sites_by_product, product_catalog) VALUES
  ('c1', 'Acme', 'acme.example', 'Pro', '["torvan","ads"]', 'healthy', '{"ads":[{"domain":"acme.example","name":"Acme"}]}', '[]'),
  ('c2', 'Broken Co', 'broken.example', 'Free', 'not json', 'warning', '{oops', 'nope'),
  ('c4', 'Mixed Co', 'mixed.example', 'Free', '["torvan",7]', 'healthy', '{}', '[]');
INSERT INTO metrics (client_id, label, value, change, period, product) VALUES
  ('c1', 'Visitors', '1,200', 12.5, '7d', 'torvan'), ('c1', 'Leads', '14', NULL, '7d', 'torvan'), ('c1', 'Spend', '$90', 'text', '7d', 'ads');
INSERT INTO alerts (client_id, severity, message, product, timestamp) VALUES ('c1', 'warning', 'Spend rising', 'ads', '2026-03-13');
INSERT INTO activity_feed (id, product, event_type, summary, occurred_at, client_id) VALUES
  ('a-own', 'torvan', 'lead', 'New lead', '2026-03-13 10:00:00', 'c1'),
  ('a-all', 'torvan', 'release', 'Account-wide', '2026-03-14 09:00:00', ''),
  ('a-other', 'ads', 'lead', 'Other client', '2026-03-14 10:00:00', 'c2');
INSERT INTO insights (id, client_id, category, title, description, product, impact, suggested_action) VALUES
  ('i1', 'c1', 'growth', 'First', 'd', 'torvan', 'high', NULL),
  ('i2', 'c2', 'risk', 'Second', 'd', 'ads', 'low', 'Act'),
  ('i3', 'c1', 'growth', 'Third', 'd', 'torvan', 'medium', 'Do it');
INSERT INTO leads (id, client_id, name, status, score, value, created_at) VALUES
  ('l1', 'c1', 'Ann', 'new', 1, 100.5, '2026-03-10'),
  ('l2', 'c1', 'Ben', 'Won', 2, 0, '2026-03-12'),
  ('l3', 'c1', 'Too big', 'won', 2147483648, 5, '2026-03-11'),
  ('l4', 'c3', 'Neg A', 'lost', -1, 0, '2026-03-01'),
  ('l5', 'c3', 'Neg B', 'contacted', -2, 0, '2026-03-02');
INSERT INTO product_reports (client_id, product, product_label, report_type, generated_at, sections) VALUES
  ('c1', 'torvan', 'Torvan', 'weekly', '2026-03-14', '[{"title":"Traffic","content_type":"chart","data":{"points":[1,2]}}]'),
  ('c1', 'ads', 'Ads', 'weekly', '2026-03-14', 'broken');
)SQL");
    }
    Result<nlohmann::ordered_json> call(Result<nlohmann::ordered_json> (*command)(shell::App&, const shell::Args&), const json& payload_json) {
        shell::Payload payload = payload_json;
        return command(app, shell::Args("command", payload));
    }
    void sign_in() {
        auto [access, refresh] = platform.issue_tokens();
        ASSERT_TRUE(keystore::write_entries({{auth::ACCESS_TOKEN, access}, {auth::REFRESH_TOKEN, refresh}}));
    }

    test::FakePlatform platform;
};

TEST_F(ClientData, TheQueriesReadTheSyncedRowsAsTheyAre) {
    using Command = Result<nlohmann::ordered_json> (*)(shell::App&, const shell::Args&);
    struct Case {
        const char* name;
        Command command;
        json payload;
        std::string expected;  // a substring of the reply, or the failure text
        bool fails = false;
    };
    const Case cases[] = {
        {"an unknown client", get_client_summary, {{"clientId", "nobody"}}, "Client not found: Query returned no rows", true},
        {"a metric with NULL change, one with text left out", get_client_summary, {{"clientId", "c1"}},
         R"("metrics":[{"label":"Visitors","value":"1,200","change":12.5,"period":"7d","product":"torvan"},{"label":"Leads","value":"14","change":null,"period":"7d","product":"torvan"}],"alerts":[{"severity":"warning","message":"Spend rising","product":"ads","timestamp":"2026-03-13"}]})"},
        {"broken JSON columns read as empty", get_client_summary, {{"clientId", "c2"}},
         R"({"client":{"id":"c2","name":"Broken Co","domain":"broken.example","plan":"Free","products":[],"status":"warning","sites_by_product":{},"product_catalog":[]},"metrics":[],"alerts":[]})"},
        {"a product list with a number reads as empty", get_client_summary, {{"clientId", "c4"}}, R"("plan":"Free","products":[],"status")"},
        {"the clients by name", get_clients, json::object(), R"([{"id":"c1","name":"Acme","domain":"acme.example","plan":"Pro","products":["torvan","ads"],"status":"healthy","sites_by_product":{"ads":[{"domain":"acme.example","name":"Acme"}]},"product_catalog":[]},{"id":"c2")"},
        {"account-wide activity in every feed, newest first", get_activity_feed, {{"clientId", "c1"}},
         R"([{"id":"a-all","product":"torvan","event_type":"release","summary":"Account-wide","occurred_at":"2026-03-14 09:00:00"},{"id":"a-own")"},
        {"insights of every client, the latest stored first", get_insights, {{"clientId", ""}},
         R"([{"id":"i3","category":"growth","title":"Third","description":"d","product":"torvan","impact":"medium","suggested_action":"Do it"},{"id":"i2")"},
        {"one client's insights", get_insights, {{"clientId", "c1"}}, R"("suggested_action":"Do it"},{"id":"i1","category":"growth","title":"First","description":"d","product":"torvan","impact":"high","suggested_action":null}])"},
        {"a lead above the 32-bit range is left out", get_leads, {{"clientId", "c1"}},
         R"("stats":{"total":2,"new_count":1,"contacted":0,"qualified":0,"won":0,"lost":0,"total_value":100.5,"avg_score":1}})"},
        {"negative scores truncate toward zero", get_leads, {{"clientId", "c3"}}, R"("avg_score":-1})"},
        {"no leads: zeros", get_leads, {{"clientId", "c2"}},
         R"({"leads":[],"stats":{"total":0,"new_count":0,"contacted":0,"qualified":0,"won":0,"lost":0,"total_value":0.0,"avg_score":0}})"},
        {"a stored report, no tier", get_product_report, {{"clientId", "c1"}, {"product", "torvan"}},
         R"({"product":"torvan","product_label":"Torvan","report_type":"weekly","generated_at":"2026-03-14","sections":[{"title":"Traffic","content_type":"chart","data":{"points":[1,2]},"locked":false,"tier_required":""}],"tier_level":0,"tier_name":""})"},
        {"stored sections that do not read", get_product_report, {{"clientId", "c1"}, {"product", "ads"}, {"domain", nullptr}}, R"("sections":[],"tier_level":0)"},
        {"no stored report", get_product_report, {{"clientId", "c1"}, {"product", "seo"}}, "No report cached for product 'seo'", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = call(c.command, c.payload);
        if (c.fails) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error(), c.expected);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_THAT(reply->dump(), HasSubstr(c.expected));
    }
    auto feed = call(get_activity_feed, {{"clientId", "c1"}});
    EXPECT_EQ(feed->size(), 2u);
    for (int i = 0; i < 60; ++i)
        sql(fmt::format("INSERT INTO activity_feed (id, product, event_type, summary, occurred_at) VALUES ('bulk-{}', 'p', 'e', 's', '2025-01-01')", i));
    EXPECT_EQ(call(get_activity_feed, {{"clientId", "c1"}})->size(), 50u);
}

TEST_F(ClientData, TheReportModelNeedsItsKeys) {
    auto read = product_report_from_json(json{{"product", "p"}, {"product_label", "P"}, {"report_type", "t"}, {"generated_at", "g"}, {"sections", json::array()}, {"extra", 1}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->tier_level, 0);
    EXPECT_EQ(read->tier_name, "");
    auto missing = product_report_from_json(json{{"product", "p"}, {"product_label", "P"}, {"report_type", "t"}, {"generated_at", "g"}});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("sections"));
}

TEST_F(ClientData, AReportAnswerListingAMemberTwiceDoesNotRead) {
    const std::string head = R"("product":"p","product_label":"P","report_type":"t","generated_at":"g")";
    const std::string section = R"("title":"T","content_type":"chart","data":{"n":1})";
    struct Case {
        const char* name;
        std::string text;
        std::string failure;  // empty: it reads
    };
    const Case cases[] = {
        {"each member once", "{" + head + R"(,"sections":[{)" + section + "}]}", ""},
        {"the report's product twice", "{" + head + R"(,"product":"q","sections":[]})", "duplicate field `product`"},
        {"a section's title twice", "{" + head + R"(,"sections":[{)" + section + R"(},{)" + section + R"(,"title":"U"}]})", "duplicate field `title`"},
        {"the sections twice", "{" + head + R"(,"sections":[],"sections":[]})", "duplicate field `sections`"},
        {"a name twice inside a section's data, which is any value", "{" + head + R"(,"sections":[{"title":"T","content_type":"c","data":{"n":1,"n":2}}]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = product_report_from_text(c.text);
        if (c.failure.empty()) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.failure);
        }
    }

    // The live report reads the answer the same way; a stored one with a section listing a
    // member twice has no sections, as one that does not parse.
    sign_in();
    platform.reply("GET", "/api/qir/query/seo/report/", {200, "{" + head + R"(,"report_type":"u","sections":[]})"});
    EXPECT_EQ(call(get_product_report, {{"clientId", "c1"}, {"product", "seo"}, {"domain", "acme.example"}}).error(), "duplicate field `report_type`");
    platform.reply("GET", "/api/qir/query/seo/report/", {200, "not json"});
    EXPECT_THAT(call(get_product_report, {{"clientId", "c1"}, {"product", "seo"}, {"domain", "acme.example"}}).error(),
                ::testing::StartsWith("Failed to parse response: "));
    sql(R"SQL(INSERT INTO product_reports (client_id, product, product_label, report_type, generated_at, sections) VALUES
  ('c1', 'twice', 'Twice', 'weekly', '2026-03-14', '[{"title":"A","content_type":"chart","data":1,"title":"B"}]'))SQL");
    EXPECT_THAT(call(get_product_report, {{"clientId", "c1"}, {"product", "twice"}})->dump(), HasSubstr(R"("sections":[],"tier_level":0)"));
}

TEST_F(ClientData, PlatformValuesAreEncodedAndNeverChooseTheEndpoint) {
    sign_in();
    const std::string report = R"({"product":"a/b","product_label":"AB","report_type":"live","generated_at":"now","sections":[],"tier_level":2,"tier_name":"Gold","more":1})";
    platform.reply("GET", "/api/qir/query/a/b/report/", {200, report});
    auto live = call(get_product_report, {{"clientId", "c1"}, {"product", "a/b"}, {"domain", "x?y#z"}});
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->dump(), R"({"product":"a/b","product_label":"AB","report_type":"live","generated_at":"now","sections":[],"tier_level":2,"tier_name":"Gold"})");
    auto sent = platform.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/qir/query/a%2Fb/report/?domain=x%3Fy%23z");

    // The live answer is not stored: the stored report is still the one the sync wrote.
    EXPECT_THAT(call(get_product_report, {{"clientId", "c1"}, {"product", "torvan"}})->dump(), HasSubstr(R"("report_type":"weekly")"));

    for (const char* dots : {"..", "."}) {
        auto refused = call(get_product_report, {{"clientId", "c1"}, {"product", dots}, {"domain", "acme.example"}});
        EXPECT_FALSE(refused);
    }
    platform.reply("GET", "/api/qir/clients/compare/", {200, R"([{"client":"Acme","value":3},7])"});
    auto compared = call(compare_clients, {{"metric", "spend&x=1"}});
    ASSERT_TRUE(compared) << compared.error();
    EXPECT_EQ(compared->dump(), R"([{"client":"Acme","value":3},7])");
    EXPECT_EQ(platform.requests().back().target, "/api/qir/clients/compare/?metric=spend%26x%3D1");
    EXPECT_EQ(platform.requests().size(), 2u);

    platform.reply("GET", "/api/qir/clients/compare/", {200, R"({"not":"a list"})"});
    EXPECT_THAT(call(compare_clients, {{"metric", "spend"}}).error(), HasSubstr("expected a sequence"));
}

TEST_F(ClientData, SignedOutTheComparisonSendsNothing) {
    EXPECT_EQ(call(compare_clients, {{"metric", "spend"}}).error(), "Not authenticated. Please log in.");
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(ClientData, CreatedLeadsTakeTheirFieldsOrTheDefaults) {
    ASSERT_TRUE(settings::write_string(app, "active_client_id", "c2"));
    struct Case {
        const char* name;
        std::string data;
        std::string stored;  // name|status|source|score|value|product|client_id
    };
    const Case cases[] = {
        {"a fractional score", R"({"name":"Frac","score":7.5,"value":1500.75})", "Frac|new|manual|0|1500.75|torvan|c2"},
        {"a score past 32 bits keeps the low bits", R"({"name":"Wide","score":4294967297})", "Wide|new|manual|1|0.0|torvan|c2"},
        {"a given status is ignored", R"({"name":"Keen","status":"won","source":"form","product":"ads","value":3})", "Keen|new|form|0|3.0|ads|c2"},
        {"an empty object", "{}", "|new|manual|0|0.0|torvan|c2"},
        {"an array", R"(["name","Arr"])", "|new|manual|0|0.0|torvan|c2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = call(create_lead, {{"data", c.data}});
        ASSERT_TRUE(created) << created.error();
        const std::string id = (*created)["id"];
        EXPECT_EQ(id.size(), 36u);
        EXPECT_EQ((*created)["created_at"], "2026-03-14T12:00:00+00:00");
        EXPECT_FALSE(created->contains("client_id"));
        EXPECT_EQ(scalar(fmt::format("SELECT name || '|' || status || '|' || source || '|' || score || '|' || value || '|' || product || '|' || "
                                     "client_id FROM leads WHERE id = '{}'",
                                     id)),
                  c.stored);
    }
    const std::string before = scalar("SELECT COUNT(*) FROM leads");
    EXPECT_FALSE(call(create_lead, {{"data", "{not json"}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads"), before);

    shell::Payload update = json{{"leadId", "l1"}, {"status", "qualified"}};
    EXPECT_TRUE(update_lead_status(app, shell::Args("update_lead_status", update)));
    EXPECT_EQ(scalar("SELECT status FROM leads WHERE id = 'l1'"), "qualified");
    shell::Payload unknown = json{{"leadId", "nobody"}, {"status", "won"}};
    EXPECT_TRUE(update_lead_status(app, shell::Args("update_lead_status", unknown)));
    // An unknown active client falls back to the first by name.
    shell::Payload choose = json{{"clientId", "gone"}};
    EXPECT_TRUE(set_active_client(app, shell::Args("set_active_client", choose)));
    auto fallback = call(create_lead, {{"data", "{}"}});
    EXPECT_EQ(scalar(fmt::format("SELECT client_id FROM leads WHERE id = '{}'", std::string((*fallback)["id"]))), "c1");
}

}  // namespace
}  // namespace qir::intelligence
