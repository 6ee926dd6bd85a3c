// The enabled privacy rules of the application's settings (the rule over a document is
// security_settings'; its cases are tested there).
#include "engines/tool_calls/cloud_llm_privacy.hpp"

#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::cloud_llm {
namespace {

using nlohmann::json;

const std::vector<std::string> DEFAULTS{"api_keys", "passwords", "emails", "phone", "ssn", "credit_cards", "bank", "env_vars"};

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
