// The enabled privacy rules of the settings document.
#include "engines/cloud_llm_privacy.hpp"

#include "settings.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::cloud_llm {
namespace {

using nlohmann::json;

const std::vector<std::string> DEFAULTS{"api_keys", "passwords", "emails", "phone", "ssn", "credit_cards", "bank", "env_vars"};

TEST(CloudLlmPrivacy, EnabledRulesComeFromTheListOrFallBackToTheDefaultEight) {
    struct Case {
        const char* what;
        json document;
        std::vector<std::string> rules;
    };
    const Case cases[] = {
        {"absent", nullptr, DEFAULTS},
        {"not an object", json::array(), DEFAULTS},
        {"no list", json{{"theme", "dark"}}, DEFAULTS},
        {"list of another kind", json{{"privacyRules", "emails"}}, DEFAULTS},
        {"nothing enabled", json{{"privacyRules", json::array({{{"id", "emails"}, {"enabled", false}}})}}, {}},
        {"only true counts, in list order",
         json{{"privacyRules", json::array({{{"id", "ssn"}, {"enabled", true}},
                                            {{"id", "emails"}, {"enabled", "true"}},
                                            {{"id", 5}, {"enabled", true}},
                                            "phone",
                                            {{"enabled", true}},
                                            {{"id", "addresses"}, {"enabled", true}}})}},
         {"ssn", "addresses"}},
    };
    for (const Case& c : cases) EXPECT_EQ(enabled_privacy_rules(c.document), c.rules) << c.what;
}

TEST(CloudLlmPrivacy, TheApplicationsRulesAreReadFromItsSettings) {
    test::TempDir dir;
    shell::App app(shell::Paths{dir.path(), dir.path() / "logs"});
    EXPECT_EQ(privacy_rules(app), DEFAULTS);
    ASSERT_TRUE(settings::write_string(app, "qir_settings", R"({"privacyRules":[{"id":"bank","enabled":true}]})"));
    EXPECT_EQ(privacy_rules(app), std::vector<std::string>{"bank"});
    ASSERT_TRUE(settings::write_string(app, "qir_settings", "{broken"));
    EXPECT_EQ(privacy_rules(app), DEFAULTS);
}

}  // namespace
}  // namespace qir::cloud_llm
