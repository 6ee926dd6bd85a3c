// Redaction: the pattern table, the client-name pass (from a given list and from the
// database), the match limits on hostile text, and the preview command.
#include "protection/redaction.hpp"

#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "storage/db_schema.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace qir::redaction {

void PrintTo(const RedactionHit& hit, std::ostream* out) { *out << hit.rule << ":" << hit.count; }

namespace {

using nlohmann::json;
using Rules = std::vector<std::string>;
using Hits = std::vector<RedactionHit>;

const Rules ALL(RULE_IDS.begin(), RULE_IDS.end());
const Rules DEFAULTS{"api_keys", "passwords", "emails", "phone", "ssn", "credit_cards", "bank", "env_vars"};
const std::string GHP = "ghp_" + std::string(36, 'a');

TEST(RedactionTable, PatternsAndPlaceholders) {
    struct Case {
        const char* what;
        std::string text;
        Rules rules;
        std::string redacted;
        Hits hits;
    };
    const Case cases[] = {
        {"a token under an env name is redacted twice over", "API_KEY=" + GHP, {"api_keys", "env_vars"}, "API_KEY=[REDACTED:env]",
         {{"api_keys", 1}, {"env_vars", 1}}},
        {"vendor token forms", "sk-" + std::string(20, 'x') + " AKIAIOSFODNN7EXAMPLE9 xoxb-1234567890-abc AIza" + std::string(30, 'Q') +
             " glpat-" + std::string(20, 'z') + " github_pat_" + std::string(22, '1') + " GHO_" + std::string(20, 'B'),
         {"api_keys"}, "[REDACTED:key] [REDACTED:key]9 [REDACTED:key] [REDACTED:key] [REDACTED:key] [REDACTED:key] [REDACTED:key]",
         {{"api_keys", 7}}},
        {"token prefixes inside a word or too short stay", "mysk-" + std::string(20, 'x') + " sk-short ghp_12345", {"api_keys"},
         "mysk-" + std::string(20, 'x') + " sk-short ghp_12345", {}},
        {"labelled keys keep the label only", "api_key: 'abcdefgh12' and Authorization: Bearer abc.def.ghi", {"api_keys"},
         "api_key=[REDACTED:key] and Authorization: Bearer=[REDACTED:key]", {{"api_keys", 2}}},
        {"env assignments lose their indentation", "  DB_HOST=localhost\nA=1\nPORT=5432", {"env_vars"},
         "DB_HOST=[REDACTED:env]\nA=1\nPORT=[REDACTED:env]", {{"env_vars", 2}}},
        {"password with a quoted value", "Password: \"hunter22\"", {"passwords"}, "Password=[REDACTED:password]", {{"passwords", 1}}},
        {"password with spaced equals", "pwd = abcd1234", {"passwords"}, "pwd=[REDACTED:password]", {{"passwords", 1}}},
        {"password values under three characters stay", "pwd = ab", {"passwords"}, "pwd = ab", {}},
        {"password separated by a no-break space", "pwd\xC2\xA0=\xC2\xA0s3cret!", {"passwords"}, "pwd=[REDACTED:password]", {{"passwords", 1}}},
        {"ssn", "ssn 123-45-6789.", {"ssn"}, "ssn [REDACTED:ssn].", {{"ssn", 1}}},
        {"an ssn is not a phone number", "123-45-6789", {"phone"}, "123-45-6789", {}},
        {"Unicode digits are digits", "\xD9\xA1\xD9\xA2\xD9\xA3-\xD9\xA4\xD9\xA5-\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9", {"ssn"}, "[REDACTED:ssn]",
         {{"ssn", 1}}},
        {"a letter before the digits is a word, not a boundary", "caf\xC3\xA9" "123-45-6789", {"ssn"}, "caf\xC3\xA9" "123-45-6789", {}},
        {"a card is not also a phone number", "4111 1111 1111 1111", {"credit_cards", "phone"}, "[REDACTED:card]", {{"credit_cards", 1}}},
        {"card digits in one run", "pay 371449635398431 now", {"credit_cards"}, "pay [REDACTED:card] now", {{"credit_cards", 1}}},
        {"bank account numbers", "IBAN DE89370400440532013000", {"bank"}, "IBAN [REDACTED:bank]", {{"bank", 1}}},
        {"emails", "mail ann.lee+tag@example.co.uk.", {"emails"}, "mail [REDACTED:email].", {{"emails", 1}}},
        {"phones", "+1 (555) 123-4567 or 555.123.4567", {"phone"}, "[REDACTED:phone] or [REDACTED:phone]", {{"phone", 2}}},
        {"ip and mac addresses share one rule", "10.0.0.1 and 00:1A:2B:3C:4D:5E", {"ip_addresses"}, "[REDACTED:ip] and [REDACTED:mac]",
         {{"ip_addresses", 2}}},
        {"street addresses and postal codes", "221 Baker Street. K1A 0B6, 90210-1234", {"addresses"},
         "[REDACTED:address] [REDACTED:postal], [REDACTED:postal]", {{"addresses", 3}}},
        {"amounts", "$1,250.00 and \xE2\x82\xAC" "5 and \xC2\xA3" "1.250", {"financial"},
         "[REDACTED:amount] and [REDACTED:amount] and [REDACTED:amount].250", {{"financial", 3}}},
        {"amounts stay with the default rules", "$1,250.00", DEFAULTS, "$1,250.00", {}},
        {"hits in table order, not text order", "a@b.com 123-45-6789", {"emails", "ssn"}, "[REDACTED:email] [REDACTED:ssn]",
         {{"ssn", 1}, {"emails", 1}}},
        {"both key entries count under one rule", GHP + " api_key=abcdefgh1", {"api_keys"}, "[REDACTED:key] api_key=[REDACTED:key]",
         {{"api_keys", 2}}},
        {"unknown rules are ignored", "123-45-6789", {"nonsense", "SSN"}, "123-45-6789", {}},
        {"no rules", "123-45-6789", {}, "123-45-6789", {}},
        {"no text", "", ALL, "", {}},
        {"bytes that are not UTF-8 become U+FFFD", "123-45-6789 \xFF\xC3", {"ssn"}, "[REDACTED:ssn] \xEF\xBF\xBD\xEF\xBF\xBD", {{"ssn", 1}}},
    };
    for (const Case& c : cases) {
        Redacted out = redact_text(c.text, c.rules, {});
        EXPECT_EQ(out.text, c.redacted) << c.what;
        EXPECT_EQ(out.hits, c.hits) << c.what;
        EXPECT_TRUE(out.stopped_rules.empty()) << c.what;
    }
}

TEST(RedactionClients, NamesAndDomainsLongestFirstIgnoringCase) {
    using Clients = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::string text;
        Clients clients;
        Rules rules;
        std::string redacted;
        Hits hits;
    };
    const Case cases[] = {
        {"name and domain", "ACME CORP wrote from acme.test", {{"Acme Corp", "acme.test"}, {"Bob", ""}}, {"client_names"},
         "[REDACTED:client] wrote from [REDACTED:client]", {{"client_names", 2}}},
        {"names under four bytes never", "Bob met bob", {{"Bob", "bo"}}, {"client_names"}, "Bob met bob", {}},
        {"a client called Client", "Client says hi", {{"Client", ""}}, {"client_names"}, "[REDACTED:client] says hi", {{"client_names", 1}}},
        {"longest first, so a longer name is not cut by a shorter one", "Acme Corporation (acme.test) and ACME, plus Acme",
         {{"Acme", "acme.test"}, {"  Acme Corporation  ", "Acme"}}, {"client_names"},
         "[REDACTED:client] ([REDACTED:client]) and [REDACTED:client], plus [REDACTED:client]", {{"client_names", 4}}},
        {"case beyond ASCII", "Met CAF\xC3\x89 \xC3\x9CN\xC3\x8FON today", {{"Caf\xC3\xA9 \xC3\xBCn\xC3\xAFon", ""}}, {"client_names"},
         "Met [REDACTED:client] today", {{"client_names", 1}}},
        {"placeholders are never rewritten", "Acme Corp and client, ann@example.com", {{"Acme Corp", ""}, {"client", "email"}},
         {"emails", "client_names"}, "[REDACTED:client] and [REDACTED:client], [REDACTED:email]", {{"emails", 1}, {"client_names", 2}}},
        {"pattern characters in a name are literal", "Paid A+B (co) and AxB (co)", {{"A+B (co)", ""}}, {"client_names"},
         "Paid [REDACTED:client] and AxB (co)", {{"client_names", 1}}},
        {"off unless enabled", "Acme Corp", {{"Acme Corp", ""}}, DEFAULTS, "Acme Corp", {}},
    };
    for (const Case& c : cases) {
        Redacted out = redact_text(c.text, c.rules, c.clients);
        EXPECT_EQ(out.text, c.redacted) << c.what;
        EXPECT_EQ(out.hits, c.hits) << c.what;
    }
}

TEST(RedactionLimits, HostileTextStopsAtTheMatchLimitAndIsReported) {
    // One starting position whose backtracking grows with the text: "$1" and three million commas.
    std::string hostile = "$1" + std::string(3'000'000, ',') + " ann@example.com";
    Redacted out = redact_text(hostile, {"financial", "emails"}, {});
    EXPECT_EQ(out.stopped_rules, Rules{"financial"});
    // The other rules still ran over the whole text; the text the stopped one could not
    // search went out as its placeholder.
    EXPECT_EQ(out.hits, (Hits{{"emails", 1}, {"financial", 1}}));
    EXPECT_TRUE(out.text == "[REDACTED:amount]") << out.text.size() << " bytes came out";
    EXPECT_TRUE(scan_pattern(13, hostile).stopped);
}

TEST(RedactionLimits, NothingAfterAStoppedScanLeavesUnredacted) {
    std::string dotted_domain = "x@";
    for (int i = 0; i < 1'000'000; ++i) dotted_domain += "a.";
    struct Case {
        const char* what;
        std::string kept;    // before the hostile part: searched, stays as redacted
        std::string hostile;
        std::string secret;  // after it: must not survive
        Rules rules;
    };
    const Case cases[] = {
        {"a domain that backtracks over two million bytes", "mail ann@example.com ", dotted_domain + "1 ", "bob@example.com", {"emails"}},
        {"a million blank lines before an assignment", "HOME_DIR=/x\n", std::string(1'000'000, '\n') + "x\n", "DB_PASSWORD=hunter2", {"env_vars"}},
    };
    for (const Case& c : cases) {
        Redacted out = redact_text(c.kept + c.hostile + c.secret, c.rules, {});
        EXPECT_EQ(out.stopped_rules, c.rules) << c.what;
        EXPECT_EQ(out.text.find(c.secret), std::string::npos) << c.what;
        EXPECT_EQ(out.text.find(c.secret.substr(c.secret.size() - 7)), std::string::npos) << c.what;
        ASSERT_EQ(out.hits.size(), 1u) << c.what;
        EXPECT_EQ(out.hits[0].count, 2) << c.what;  // the match before it, and the unsearched rest
        EXPECT_LT(out.text.size(), 64u) << c.what;
    }
}

TEST(RedactionLimits, LongOrdinaryTextsRunToTheEnd) {
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += "Write to ann@example.com or call 555-123-4567 about 221 Baker Street, ok? ";
    Redacted out = redact_text(text, ALL, {});
    EXPECT_TRUE(out.stopped_rules.empty());
    EXPECT_EQ(out.hits, (Hits{{"emails", 20'000}, {"phone", 20'000}, {"addresses", 20'000}}));
}

// Client names from the database's client list.
class RedactionDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        db::Connection conn(raw);
        ASSERT_TRUE(db::migrate_schema(conn.get()));
        ASSERT_TRUE(db::exec(conn.get(), "INSERT INTO clients (id, name, domain) VALUES ('1', 'Zeta Labs', 'zeta.io'), ('2', 'Acme', '')"));
        db::manage(app, std::move(conn));
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(RedactionDatabase, ClientNamesComeFromTheClientTable) {
    Redacted out = redact(app, "zeta labs and ZETA.IO and acme", {"client_names"});
    EXPECT_EQ(out.text, "[REDACTED:client] and [REDACTED:client] and [REDACTED:client]");
    EXPECT_EQ(out.hits, (Hits{{"client_names", 3}}));
}

TEST(RedactionNoDatabase, ClientNamesStayWithoutADatabase) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    Redacted out = redact(app, "Zeta Labs 123-45-6789", {"client_names", "ssn"});
    EXPECT_EQ(out.text, "Zeta Labs [REDACTED:ssn]");
    EXPECT_EQ(out.hits, (Hits{{"ssn", 1}}));
}

class RedactionPreview : public ::testing::Test {
protected:
    Result<json> preview(json payload) {
        shell::Payload held = std::move(payload);
        shell::Args args("redaction_preview", held);
        return redaction_preview(app, args);
    }
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
};

TEST_F(RedactionPreview, UsesTheEnabledRulesOfTheSettings) {
    const json twelve(ALL);
    auto reply = preview({{"text", "ssn 123-45-6789, 123-45-6780 and $5"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"redacted", "ssn [REDACTED:ssn], [REDACTED:ssn] and $5"},
                            {"hits", json::array({{{"rule", "ssn"}, {"count", 2}}})},
                            {"enabledRules", json(DEFAULTS)},
                            {"enforceableRules", twelve}}));
    // The reply's members in key order; each hit a fixed record, "rule" before "count".
    shell::Payload held = json{{"text", "ssn 123-45-6789, 123-45-6780 and $5"}};
    auto raw = redaction_preview(app, shell::Args("redaction_preview", held));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->dump(), R"({"enabledRules":)" + json(DEFAULTS).dump() + R"(,"enforceableRules":)" + twelve.dump() +
                               R"(,"hits":[{"rule":"ssn","count":2}],"redacted":"ssn [REDACTED:ssn], [REDACTED:ssn] and $5"})");

    ASSERT_TRUE(settings::write_string(app, "qir_settings", R"({"privacyRules":[{"id":"financial","enabled":true},{"id":"ssn","enabled":false}]})"));
    reply = preview({{"text", "ssn 123-45-6789 and $5"}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["redacted"], "ssn 123-45-6789 and [REDACTED:amount]");
    EXPECT_EQ((*reply)["hits"], json::array({{{"rule", "financial"}, {"count", 1}}}));
    EXPECT_EQ((*reply)["enabledRules"], json({"financial"}));
    EXPECT_EQ((*reply)["enforceableRules"], twelve);

    for (const json& payload : {json::object(), json{{"text", 5}}}) {
        auto rejected = preview(payload);
        ASSERT_FALSE(rejected) << payload.dump();
        EXPECT_NE(rejected.error().find("text"), std::string::npos) << rejected.error();
    }
}

}  // namespace
}  // namespace qir::redaction
