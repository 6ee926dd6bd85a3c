// Where a remote job may work: the site check's rules in order against the account's sites
// and the connector settings, and the workspace the job names or its prompt names.
#include "work/jobs.hpp"

#include "account/platform_fixture.hpp"
#include "storage/clients.hpp"
#include "work/job_workspace.hpp"
#include "work/jobs_target.hpp"

namespace qir::jobs {
namespace {

class JobTarget : public test::PlatformFixture {
protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        sign_in();
        ASSERT_TRUE(settings::write_string(app, clients::connected_sites_key("42"),
                                           clients::connected_sites_json({{"shop.example", "Shop", "c1", 1},
                                                                          {"local.example", "Local", "c1", 1},
                                                                          {"off.example", "Off", "c1", 1},
                                                                          {"plain.example", "Plain", "c1", 1}})));
        nlohmann::json servers = nlohmann::json::array({
            {{"id", "wordpress-site@shop.example"}, {"enabled", true}, {"url", "https://shop.example/wp-json/mcp"}},
            {{"id", "wordpress-site@local.example"}, {"enabled", true}, {"url", "http://127.0.0.1:8080/mcp"}},
            {{"id", "wordpress-site@off.example"}, {"enabled", false}, {"url", "https://off.example/mcp"}},
            {{"id", "wordpress-site@plain.example"}, {"enabled", true}, {"url", "http://plain.example/mcp"}},
        });
        ASSERT_TRUE(settings::store_set(app, "qir_settings", nlohmann::json{{"mcpServers", servers}}.dump()));
    }
    static QIRJob job(std::string site, std::string workspace = "", std::string type = "prompt") {
        QIRJob j;
        j.id = "j1";
        j.prompt = "do it";
        j.job_type = std::move(type);
        j.site_domain = std::move(site);
        j.workspace_id = std::move(workspace);
        return j;
    }
};

TEST_F(JobTarget, TheSiteRulesApplyInOrder) {
    struct Case {
        QIRJob job;
        std::optional<std::string> site;  // the checked domain; refusal otherwise
        std::string refusal;
    };
    const Case cases[] = {
        {job(""), std::nullopt, ""},
        {job("  "), std::nullopt, ""},
        {job("shop.example", "", "Deploy"), std::nullopt, "Not run: a deploy is not a site job. Queue the deploy on its own."},
        // Refused before the address is looked at.
        {job("https://not a site", "w1"), std::nullopt,
         "Not run: this job names both a site and a workspace. Pick one on your phone and send it again."},
        {job("https://shop.example"), std::nullopt,
         "Not run: this job names a site address QIR can't read. Pick the site on your phone and send it again."},
        {job("other.example"), std::nullopt, "Not run: other.example isn't one of your sites on this computer, so the job did not run."},
        {job("off.example"), std::nullopt,
         "Not run: off.example has no WordPress connection switched on in QIR on this computer. Set it up in Connections, then send the job again."},
        {job("plain.example"), std::nullopt,
         "Not run: plain.example has no WordPress connection switched on in QIR on this computer. Set it up in Connections, then send the job again."},
        {job(" WWW.Shop.Example. "), "shop.example", ""},
        {job("local.example"), "local.example", ""},
    };
    for (const auto& c : cases) {
        auto checked = check_job_target(app, c.job);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(checked) << c.job.site_domain;
            EXPECT_EQ(checked.error(), c.refusal);
        } else {
            ASSERT_TRUE(checked) << c.job.site_domain << ": " << checked.error();
            EXPECT_EQ(*checked, c.site) << c.job.site_domain;
        }
    }
}

TEST(JobWorkspace, TheJobOrItsPromptNamesOneWorkspace) {
    const std::vector<workspaces::WorkspaceEntry> registered = {
        {"w1", "Acme Shop", "/a", false}, {"w2", "Garden Blog", "/b", false}, {"w3", "QA", "/c", false}, {"w4", "Магазин Цветы", "/d", false}};
    struct Case {
        std::string id, prompt;
        std::optional<std::string> chosen;  // the workspace id; refusal otherwise
        std::string refusal;
    };
    const std::string none_named =
        "Not run: the job does not name one of this computer's workspaces (Acme Shop, Garden Blog, QA, Магазин Цветы). Pick one on your "
        "phone or name it in the job.";
    const Case cases[] = {
        {"w2", "anything", "w2", ""},
        {"w9", "acme shop",  std::nullopt,
         "This job names a workspace this computer does not have (it may have been removed or hidden). Not run: pick a workspace on your "
         "phone and queue it again."},
        {"", "Update the ACME shop banner.", "w1", ""},
        {"", "fix acmeshop checkout", "w1", ""},
        {"", "check https://www.acme-shop.example/cart today", "w1", ""},
        {"", "run the QA checks", std::nullopt, none_named},
        {"", "обнови магазин цветы сегодня", "w4", ""},
        {"", "move posts from the acme shop to the garden-blog", std::nullopt,
         "Not run: the job matches several workspaces (Acme Shop, Garden Blog). Pick one on your phone."},
        {"", "nothing here", std::nullopt, none_named},
    };
    for (const auto& c : cases) {
        QIRJob job;
        job.workspace_id = c.id;
        job.prompt = c.prompt;
        auto chosen = choose_workspace(job, registered);
        if (c.chosen) {
            ASSERT_TRUE(chosen && *chosen) << c.prompt << (chosen ? "" : ": " + chosen.error());
            EXPECT_EQ((*chosen)->id, *c.chosen) << c.prompt;
        } else {
            ASSERT_FALSE(chosen) << c.prompt;
            EXPECT_EQ(chosen.error(), c.refusal) << c.prompt;
        }
    }
    QIRJob unnamed;
    unnamed.prompt = "acme shop";
    auto without = choose_workspace(unnamed, {});
    ASSERT_TRUE(without);
    EXPECT_FALSE(*without) << "no workspace registered: the job runs without one";
}

TEST(JobWorkspace, WordsSquashedNamesAndSiteKeys) {
    EXPECT_EQ(normalize_words("  Hello,   Wörld!! 42_x "), "hello wörld 42 x");
    EXPECT_EQ(normalize_words("ПРИВЕТ—мир"), "привет мир");
    EXPECT_EQ(job_workspace::squash_name("Acme-Shop 2"), "acmeshop2");
    const std::pair<const char*, std::optional<std::string>> keys[] = {
        {"https://www.Acme-Shop.example/x", "acmeshop"},
        {"acme.com,", "acme"},
        {"shop.co.uk", "shopco"},
        {"nodot", std::nullopt},
        {"https://localhost/", std::nullopt},
    };
    for (auto [word, key] : keys) EXPECT_EQ(job_workspace::site_key(word), key) << word;
    EXPECT_FALSE(workspace_matches("QA", "qa"));
    EXPECT_TRUE(workspace_matches("Acme", "ACME!"));
}

}  // namespace
}  // namespace qir::jobs
