// Protected settings without the device owner: which keys are protected, how each key's
// change is classified, the audit details, the validation and prompt texts of weakening
// changes, and the review of MCP servers in the settings document.
#include "protection/security_settings.hpp"
#include "protection/security_settings_change.hpp"

#include "protection/security_settings_mcp.hpp"
#include "protection/security_settings_phones.hpp"
#include "support/temp_dir.hpp"
#include "support/phone_keys.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qir::security_settings {
namespace {

using nlohmann::json;
using enum ChangeDirection;
using Opt = std::optional<std::string>;

using namespace test::phone_keys;

std::string phones(std::initializer_list<std::pair<const char*, const char*>> list) {
    json array = json::array();
    for (auto [key, label] : list) array.push_back({{"public_key", key}, {"label", label}, {"paired_at", "2026-01-01T00:00:00+00:00"}});
    return array.dump();
}

std::string workspaces(std::initializer_list<const char*> paths) {
    json list = json::array();
    int id = 0;
    for (const char* path : paths) list.push_back({{"id", std::to_string(++id)}, {"name", "w"}, {"path", path}});
    return json{{"workspaces", list}, {"activeWorkspaceId", "1"}}.dump();
}

struct Case {
    Opt old_value;
    std::string new_value;
    ChangeDirection expected;
    const char* why;
};

void expect_cases(std::string_view key, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        std::optional<std::string_view> old_value;
        if (c.old_value) old_value = *c.old_value;
        EXPECT_EQ(direction_word(classify_change(key, old_value, c.new_value)), direction_word(c.expected))
            << key << ": " << c.why << " (old " << c.old_value.value_or("<absent>") << ", new " << c.new_value << ")";
    }
}

// ---- which keys ----

TEST(SecuritySettingsKeys, TheEighteenKeysAndEveryCloudProviderAddressAreProtected) {
    for (std::string_view key : PROTECTED_KEYS) EXPECT_TRUE(is_protected_key(key)) << key;
    EXPECT_EQ(PROTECTED_KEYS.size(), 18u);
    struct KeyCase {
        const char* key;
        bool is_protected;
    };
    const KeyCase cases[] = {
        {"cloud_x_base_url", true},   {"cloud_openai_base_url", true}, {"cloud__base_url", false},
        {"cloud_base_url", false},    {"cloud_x_base_url2", false},    {"Cloud_x_base_url", false},
        {"theme", false},             {"device_id", false},            {"API_BASE_URL", false},
        {"qir_settings_extra", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_protected_key(c.key), c.is_protected) << c.key;
}

TEST(SecuritySettingsKeys, BuiltInAddressesAreTheDefaults) {
    struct DefaultCase {
        const char* key;
        Opt value;
        bool is_default;
    };
    const DefaultCase cases[] = {
        {"api_base_url", std::nullopt, true},
        {"api_base_url", "", true},
        {"api_base_url", std::string(DEFAULT_API_BASE_URL), true},
        {"api_base_url", std::string(DEFAULT_API_BASE_URL) + "/", false},
        {"fastapi_url", "http://127.0.0.1:65432", true},
        {"fastapi_url", "http://localhost:65432", false},
        {"admin_api_url", "http://127.0.0.1:65432", false},  // no built-in address
        {"deployer_url", "http://127.0.0.1:65432", false},
        {"cloud_openai_base_url", "https://api.openai.com/v1/chat/completions", true},
        {"cloud_mistral_base_url", "https://api.openai.com/v1/chat/completions", true},
        {"cloud_gemini_base_url", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions", true},
        {"cloud_gemini_base_url", "https://api.openai.com/v1/chat/completions", false},
        {"cloud_anthropic_base_url", "https://api.anthropic.com/v1/messages", true},
        {"cloud_anthropic_base_url", "https://api.openai.com/v1/chat/completions", false},  // never OpenAI's
        {"cloud_anthropic_base_url", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions", false},
        {"cloud_openai_base_url", "https://api.anthropic.com/v1/messages", false},
        {"cloud_openai_base_url", " ", false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(is_default_endpoint(c.key, value), c.is_default) << c.key << " " << c.value.value_or("<absent>");
    }
    EXPECT_EQ(DEFAULT_FASTAPI_URL.size(), 22u);
}

TEST(SecuritySettingsKeys, EndpointDisplayShowsOnlySchemeHostPortAndPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "(default)"},
        {"   ", "(default)"},
        {"not a url", "(not an address)"},
        {"https://user:secret@example.com:8443/v1/x?token=abc#frag", "https://example.com:8443/v1/x"},
        {"http://example.com", "http://example.com/"},
        {"https://example.com/a/b", "https://example.com/a/b"},
        {"https://example.com/" + std::string(300, 'p'), ("https://example.com/" + std::string(300, 'p')).substr(0, 200)},
    };
    for (const auto& [value, display] : cases) EXPECT_EQ(endpoint_display(value), display) << value;
}

// ---- classification, one table per key ----

TEST(SecuritySettingsClassify, SensitiveAuthCountsAbsentAsOn) {
    expect_cases("sensitive_auth_enabled", {
        {std::nullopt, "false", weaken, "absent counts as on"},
        {std::nullopt, "true", unchanged, "on stays on"},
        {"true", "True", weaken, "only exactly true is on"},
        {"true", "1", weaken, "1 is off"},
        {"false", "true", strengthen, "switched on"},
        {"false", "yes", unchanged, "off stays off"},
        {"yes", "no", unchanged, "both off"},
    });
}

TEST(SecuritySettingsClassify, VoiceAuthCountsAbsentAsOff) {
    expect_cases("voice_auth_enabled", {
        {std::nullopt, "false", unchanged, "absent counts as off"},
        {std::nullopt, "true", strengthen, "switched on"},
        {"true", "false", weaken, "switched off"},
        {"true", "yes", weaken, "yes is off"},
        {"true", "true", unchanged, "same"},
    });
}

TEST(SecuritySettingsClassify, AdversarialAuditCountsAbsentAsOff) {
    expect_cases("adversarial_audit_enabled", {
        {std::nullopt, "True", unchanged, "True is off"},
        {std::nullopt, "true", strengthen, "switched on"},
        {"true", "", weaken, "switched off"},
        {"false", "false", unchanged, "same"},
    });
}

TEST(SecuritySettingsClassify, EndToEndRequiredIsAProtectionFlag) {
    expect_cases("e2e_legacy_disabled", {
        {std::nullopt, "true", strengthen, "required from now on"},
        {"true", "false", weaken, "switched back"},
        {"true", "true", unchanged, "same"},
        {std::nullopt, "false", unchanged, "absent is off"},
    });
}

TEST(SecuritySettingsClassify, PhoneApprovingDesktopIsTheWeakerState) {
    expect_cases("phone_approves_desktop", {
        {std::nullopt, "true", weaken, "allowed"},
        {"false", "true", weaken, "allowed"},
        {"true", "false", strengthen, "no longer allowed"},
        {"true", "true", unchanged, "same"},
        {std::nullopt, "false", unchanged, "still not allowed"},
        {std::nullopt, "True", unchanged, "True is not allowed"},
    });
}

TEST(SecuritySettingsClassify, IdleLockMinutes) {
    expect_cases("auto_lock_minutes", {
        {"10", "15", weaken, "lengthened"},
        {"10", "5", strengthen, "shortened"},
        {"10", "0", weaken, "switched off"},
        {"10", "soon", weaken, "a non-number is off"},
        {"10", "10", unchanged, "same"},
        {"10", "+10", unchanged, "a leading plus is read"},
        {"10", " 10", weaken, "spaces make it unreadable"},
        {"10", "-5", weaken, "negative is unreadable"},
        {"10", "18446744073709551616", weaken, "overflow reads as 0"},
        {"10", "18446744073709551615", weaken, "the largest number is longer"},
        {std::nullopt, "5", strengthen, "switched on"},
        {std::nullopt, "0", unchanged, "still off"},
        {"junk", "", unchanged, "both read as off"},
        {"0", "1", strengthen, "switched on"},
    });
}

TEST(SecuritySettingsClassify, GrantedFolders) {
    expect_cases("granted_file_roots", {
        {std::nullopt, R"(["/a"])", weaken, "a folder added"},
        {R"(["/a"])", "[]", strengthen, "a folder removed"},
        {R"(["/a","/b"])", R"(["/b"])", strengthen, "one folder removed"},
        {R"(["/a"])", R"(["/b"])", weaken, "replaced: one added"},
        {R"(["/users/me/project"])", R"(["/users/me/project/"])", unchanged, "trailing slash is the same folder"},
        {R"(["/a/b/../c"])", R"(["/a/./c"])", unchanged, "lexically the same folder"},
        {R"([" /a "])", R"(["/a",""])", unchanged, "trimmed, empty entries dropped"},
        {R"(["/users/me/project"])", R"(["/Users/me/Project/"])", weaken, "other letter case is another folder here"},
        {R"(["/a"])", "{}", weaken, "new list unreadable"},
        {R"(["/a"])", R"(["/a",1])", weaken, "a non-text entry makes it unreadable"},
        {"not json", "[]", weaken, "old list unreadable"},
        {std::nullopt, "[]", unchanged, "absent is the empty list"},
    });
}

TEST(SecuritySettingsClassify, RegisteredWorkspaces) {
    expect_cases("qir_workspaces", {
        {workspaces({"/p/a"}), workspaces({"/p/a", "/p/b"}), weaken, "a workspace added"},
        {workspaces({"/p/a", "/p/b"}), workspaces({"/p/b"}), strengthen, "a workspace removed"},
        {workspaces({"/p/a"}), workspaces({"/p/a"}), unchanged, "same paths"},
        {workspaces({"/p/a"}), workspaces({"/p/A"}), weaken, "paths compare as exact texts"},
        {workspaces({"/p/a"}), workspaces({"/p/a/"}), weaken, "paths compare as exact texts"},
        {std::nullopt, workspaces({}), unchanged, "no workspaces either way"},
        {"broken", workspaces({"/p/a"}), weaken, "unreadable old has no paths"},
        {workspaces({"/p/a"}), "broken", strengthen, "unreadable new has no paths"},
    });
}

TEST(SecuritySettingsClassify, WorkspaceFolder) {
    expect_cases("workspace_path", {
        {"/a", "", weaken, "cleared back to the default"},
        {"", "", unchanged, "empty to empty"},
        {std::nullopt, "", unchanged, "absent is empty"},
        {"/a", "/a", unchanged, "same folder"},
        {"/a", "/b", weaken, "changed"},
        {std::nullopt, "/a", weaken, "set"},
        {"/a", "/A", weaken, "other letter case"},
    });
}

TEST(SecuritySettingsClassify, TrustedPhones) {
    expect_cases("phone_approval_keys", {
        {std::nullopt, phones({{KEY_A, "Anna"}}), weaken, "a phone added"},
        {phones({{KEY_A, "Anna"}}), phones({{KEY_A, "Anna"}, {KEY_B, "Ben"}}), weaken, "a second phone"},
        {phones({{KEY_A, "Anna"}, {KEY_B, "Ben"}}), phones({{KEY_A, "Anna"}}), strengthen, "a phone removed"},
        {phones({{KEY_A, "Anna"}}), phones({{KEY_A, "Anne"}}), weaken, "renaming counts as adding"},
        {phones({{KEY_A, "Anna"}}), phones({{KEY_A, "Anna"}}), unchanged, "same list"},
        {phones({{KEY_A, "Anna"}, {KEY_B, "Ben"}}), phones({{KEY_B, "Ben"}, {KEY_A, "Anna"}}), unchanged, "order does not count"},
        {phones({{KEY_A, "Anna"}}), "not json", weaken, "new list unreadable"},
        {phones({{KEY_A, "Anna"}}), phones({{"AAAA", "Bad"}}), weaken, "a key without fingerprint is unreadable"},
        {"[1]", "[]", strengthen, "unreadable old, empty new"},
        {"[1]", phones({{KEY_A, "Anna"}}), weaken, "unreadable old, phones in new"},
        {std::nullopt, "  ", unchanged, "blank is the empty list"},
    });
}

TEST(SecuritySettingsClassify, SettingsDocument) {
    const std::string rules_ab = R"({"privacyRules":[{"id":"emails","enabled":true},{"id":"ssn","enabled":true}]})";
    const std::string rules_a = R"({"privacyRules":[{"id":"emails","enabled":true},{"id":"ssn","enabled":false}]})";
    const std::string memory_on =
        R"({"privacyRules":[{"id":"emails","enabled":true},{"id":"ssn","enabled":true}],"mcpServers":[{"id":"memory","enabled":true,"transport":"stdio","command":"npx","args":["-y","@modelcontextprotocol/server-memory"]}]})";
    const std::string memory_off =
        R"({"privacyRules":[{"id":"emails","enabled":true},{"id":"ssn","enabled":true}],"mcpServers":[{"id":"memory","enabled":false,"transport":"stdio","command":"npx","args":["-y","@modelcontextprotocol/server-memory"]}]})";
    expect_cases("qir_settings", {
        {rules_ab, rules_a, weaken, "a redaction rule switched off"},
        {rules_a, rules_ab, strengthen, "a redaction rule switched on"},
        {rules_ab, memory_on, weaken, "an MCP server turned on"},
        {memory_on, memory_off, strengthen, "an MCP server turned off"},
        {memory_on, memory_on, unchanged, "same document"},
        {std::nullopt, "not json", unchanged, "absent and unreadable both mean the default rules and no servers"},
        {std::nullopt, R"({"privacyRules":[]})", weaken, "every default rule switched off"},
        {R"({"theme":"dark"})", R"({"theme":"light"})", unchanged, "other members do not count"},
    });
}

TEST(SecuritySettingsClassify, KestrumLiteModels) {
    expect_cases("kestrum_lite_models", {
        {std::nullopt, R"({"heavy":"sonnet"})", strengthen, "opus to sonnet is cheaper"},
        {R"({"heavy":"sonnet"})", R"({"heavy":"opus"})", weaken, "sonnet to opus is dearer"},
        {std::nullopt, R"({"heavy":"claude-opus-4-1-20250805"})", weaken, "a full model id has no tier price"},
        {std::nullopt, R"({"heavy":"sonnet","standard":"opus"})", weaken, "one cheaper, one dearer"},
        {std::nullopt, R"({"heavy":"haiku","standard":"haiku"})", strengthen, "both cheaper"},
        {std::nullopt, R"({"heavy":"opus","standard":"sonnet"})", unchanged, "the defaults written out"},
        {std::nullopt, R"({"heavy":"-opus"})", unchanged, "a name beginning with - is ignored"},
        {std::nullopt, R"({"heavy":"  "})", unchanged, "a blank name is ignored"},
        {std::nullopt, "not json", unchanged, "unreadable means the defaults"},
        {std::nullopt, R"({"heavy":"OPUS"})", weaken, "a differing name needs a cheaper price; equal prices are not cheaper"},
        {R"({"standard":"sonnet"})", R"({"standard":"fable"})", weaken, "fable is dearer"},
    });
}

TEST(SecuritySettingsClassify, KestrumLiteCostCap) {
    expect_cases("kestrum_lite_cost_cap_usd", {
        {std::nullopt, "25", unchanged, "absent is 25"},
        {std::nullopt, "\"30\"", weaken, "quotes are trimmed"},
        {"30", " 12.5 ", strengthen, "spaces are trimmed"},
        {"12.5", "12.5", unchanged, "same"},
        {"12.5", "0", weaken, "zero reads as the default 25"},
        {"30", "-1", strengthen, "negative reads as the default 25"},
        {"30", "inf", strengthen, "not finite reads as the default 25"},
        {"30", "a lot", strengthen, "unreadable reads as the default 25"},
        {"20", "1e2", weaken, "exponent form is a number"},
    });
}

TEST(SecuritySettingsClassify, ProjectCommandPins) {
    auto pins = [](const char* sha, const char* command, const char* approved_at) {
        return json{{"/w", {{"sha256", sha}, {"commands", json::array({{{"key", "commands.test"}, {"command", command}}})}, {"approved_at", approved_at}}}}
            .dump();
    };
    const std::string two = json{{"/w", json::parse(pins("aa", "make test", "2026-01-01T00:00:00Z"))["/w"]},
                                 {"/v", json::parse(pins("bb", "npm test", "2026-01-01T00:00:00Z"))["/w"]}}
                                .dump();
    expect_cases("kestrum_command_pins", {
        {std::nullopt, pins("aa", "make test", "2026-01-01T00:00:00Z"), weaken, "a workspace pinned"},
        {pins("aa", "make test", "2026-01-01T00:00:00Z"), pins("aa", "make test", "2026-02-02T00:00:00Z"), unchanged,
         "the approval time is not compared"},
        {pins("aa", "make test", "2026-01-01T00:00:00Z"), pins("ab", "make test", "2026-01-01T00:00:00Z"), weaken, "another digest"},
        {pins("aa", "make test", "2026-01-01T00:00:00Z"), pins("aa", "make all", "2026-01-01T00:00:00Z"), weaken, "other commands"},
        {two, pins("aa", "make test", "2026-01-01T00:00:00Z"), strengthen, "a workspace unpinned"},
        {pins("aa", "make test", "2026-01-01T00:00:00Z"), "not json", weaken, "new unreadable"},
        {"not json", "{}", unchanged, "unreadable old counts as no pins"},
    });
}

TEST(SecuritySettingsClassify, AddressKeys) {
    for (const char* key : {"api_base_url", "fastapi_url", "admin_api_url", "deployer_url", "cloud_x_base_url"}) {
        expect_cases(key, {
            {"https://a.example", "https://a.example", unchanged, "same address"},
            {"https://a.example", "https://b.example", weaken, "another custom address"},
            {std::nullopt, "https://b.example", weaken, "away from the default"},
            {"https://a.example", "", strengthen, "back to the default"},
            {std::nullopt, "", unchanged, "absent to empty"},
        });
    }
    expect_cases("api_base_url", {{"https://a.example", std::string(DEFAULT_API_BASE_URL), strengthen, "the built-in address"}});
    expect_cases("fastapi_url", {{std::nullopt, std::string(DEFAULT_FASTAPI_URL), unchanged, "absent and built-in are both default"}});
    expect_cases("cloud_gemini_base_url",
                 {{"https://proxy.example", std::string(GEMINI_CHAT_URL), strengthen, "the public endpoint"},
                  {std::nullopt, std::string(OPENAI_CHAT_URL), weaken, "OpenAI's endpoint is not Gemini's"}});
    // admin_api_url has no built-in address, so any non-empty value is custom.
    expect_cases("admin_api_url", {{std::nullopt, std::string(DEFAULT_FASTAPI_URL), weaken, "no built-in default"}});
}

TEST(SecuritySettingsClassify, OtherKeysAreNotProtected) {
    EXPECT_EQ(classify_change("theme", std::nullopt, "dark"), not_protected);
    EXPECT_EQ(classify_change("cloud__base_url", std::nullopt, "https://x.example"), not_protected);
}

// ---- readers ----

TEST(SecuritySettingsReaders, CostCapAndModelTiers) {
    EXPECT_EQ(cost_cap_or_default(std::nullopt), 25.0);
    EXPECT_EQ(cost_cap_or_default("\" 7.5\""), 7.5);
    EXPECT_EQ(cost_cap_or_default("nan"), 25.0);
    EXPECT_EQ(dollars(25), "$25");
    EXPECT_EQ(dollars(12.5), "$12.5");
    // Always plain decimal digits, never the exponent form, however large or small.
    EXPECT_EQ(dollars(100000), "$100000");
    EXPECT_EQ(dollars(0.00001), "$0.00001");
    EXPECT_EQ(dollars(1e22), "$10000000000000000000000");
    EXPECT_EQ(kestrum_lite_model_tiers(std::nullopt), (ModelTiers{"opus", "sonnet"}));
    EXPECT_EQ(kestrum_lite_model_tiers(R"({"heavy":" fable ","standard":7})"), (ModelTiers{"fable", "sonnet"}));
    EXPECT_EQ(kestrum_lite_model_tiers(R"(["haiku"])"), (ModelTiers{"opus", "sonnet"}));
    EXPECT_EQ(tier_price("Haiku"), (std::pair<double, double>{1, 5}));
    EXPECT_FALSE(tier_price("claude-haiku"));
}

TEST(SecuritySettingsReaders, EnabledPrivacyRulesComeFromTheListOrFallBackToTheDefaultEight) {
    const std::vector<std::string> defaults{"api_keys", "passwords", "emails", "phone", "ssn", "credit_cards", "bank", "env_vars"};
    struct RuleCase {
        const char* what;
        json document;
        std::vector<std::string> rules;
    };
    const RuleCase cases[] = {
        {"absent", nullptr, defaults},
        {"not an object", json::array(), defaults},
        {"no list", json{{"theme", "dark"}}, defaults},
        {"list of another kind", json{{"privacyRules", "emails"}}, defaults},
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
    for (const RuleCase& c : cases) EXPECT_EQ(enabled_privacy_rules(c.document), c.rules) << c.what;
    EXPECT_EQ(redaction_rules_off(std::nullopt, R"({"privacyRules":[{"id":"bank","enabled":true}]})"),
              (std::vector<std::string>{"api_keys", "passwords", "emails", "phone", "ssn", "credit_cards", "env_vars"}));
}

TEST(SecuritySettingsReaders, PhoneListsNeedEveryMemberAndAReadableKey) {
    EXPECT_EQ(parse_phones(std::nullopt)->size(), 0u);
    EXPECT_EQ(parse_phones(" ")->size(), 0u);
    auto read = parse_phones(R"([{"paired_at":"t","label":"Anna","public_key":")" + std::string(KEY_A) + R"("}])");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<PinnedPhone>{{KEY_A, "Anna", "t"}}));
    EXPECT_EQ(phones_json(*read), R"([{"public_key":")" + std::string(KEY_A) + R"(","label":"Anna","paired_at":"t"}])");
    const std::string unreadable[] = {
        "{}",
        "[1]",
        R"([{"public_key":")" + std::string(KEY_A) + R"(","label":"Anna"}])",
        R"([{"public_key":")" + std::string(KEY_A) + R"(","label":5,"paired_at":"t"}])",
        R"([{"public_key":"AAAA","label":"Anna","paired_at":"t"}])",
    };
    for (const auto& text : unreadable) EXPECT_FALSE(parse_phones(text)) << text;
    auto list = *parse_phones(phones({{KEY_A, "Anna"}, {KEY_B, "Ben"}, {KEY_C, "Cleo"}}));
    auto left = remove_phone(list, FP_B);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].label, "Anna");
    EXPECT_EQ(left[1].label, "Cleo");
}

// ---- audit details ----

TEST(SecuritySettingsAudit, DetailsNameWhatChanged) {
    struct DetailCase {
        const char* key;
        ChangeDirection direction;
        Opt old_value;
        std::string new_value;
        std::string detail;
    };
    const DetailCase cases[] = {
        {"voice_auth_enabled", weaken, "true", "false", "weaken: true -> false (n)"},
        {"sensitive_auth_enabled", weaken, std::nullopt, "false", "weaken: (default) -> false (n)"},
        {"workspace_path", weaken, std::nullopt, "/" + std::string(250, 'x'), "weaken: (default) -> /" + std::string(199, 'x') + " (n)"},
        {"qir_workspaces", weaken, workspaces({"/a", "/b"}), workspaces({"/b", "/c", "/d"}),
         "weaken: workspaces added: [/c, /d] removed: [/a] (n)"},
        {"granted_file_roots", weaken, R"(["/a","/b/"])", R"(["/b"," /c "])", "weaken: added: [/c] removed: [/a] (n)"},
        {"granted_file_roots", weaken, "junk", R"(["/b"])", "weaken: unreadable folder list (n)"},
        {"api_base_url", weaken, std::nullopt, "https://u:p@evil.example:444/x?q=1", "weaken: (default) -> https://evil.example:444/x (n)"},
        {"cloud_x_base_url", strengthen, "https://evil.example/v1", "", "strengthen: https://evil.example/v1 -> (default) (n)"},
        {"kestrum_lite_models", weaken, std::nullopt, R"({"standard":"opus"})",
         "weaken: Kestrum Lite models: heavy opus (unchanged), standard sonnet → opus (n)"},
        {"kestrum_lite_cost_cap_usd", weaken, std::nullopt, "37.5", "weaken: Kestrum Lite cap $25 -> $37.5 (n)"},
        {"kestrum_lite_cost_cap_usd", weaken, "0.00001", "250000", "weaken: Kestrum Lite cap $0.00001 -> $250000 (n)"},
        {"phone_approval_keys", weaken, phones({{KEY_A, "Anna"}, {KEY_B, "Ben"}}), phones({{KEY_A, "Anna"}, {KEY_C, "Cleo"}}),
         std::string("weaken: phones trusted: [") + FP_C + " Cleo] removed: [" + FP_B + " Ben] (n)"},
        {"qir_settings", weaken, R"({"privacyRules":[{"id":"ssn","enabled":true},{"id":"bank","enabled":true}]})",
         R"({"privacyRules":[],"mcpServers":[{"id":"memory","enabled":true,"command":"npx","args":["-y","@modelcontextprotocol/server-memory"]}]})",
         "weaken: redaction rules off: ssn, bank; MCP servers on or changed: [memory] (n)"},
        {"qir_settings", strengthen, R"({"mcpServers":[{"id":"memory","enabled":true}]})", R"({"mcpServers":[]})",
         "strengthen: redaction rules on or unchanged; MCP servers off or changed: [memory] (n)"},
        {"kestrum_command_pins", weaken, std::nullopt, "junk", "weaken: unreadable command pins (n)"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> old_value;
        if (c.old_value) old_value = *c.old_value;
        EXPECT_EQ(describe_for_audit(c.key, c.direction, old_value, c.new_value, "n"), c.detail) << c.key;
    }
}

// ---- validation and prompt texts of weakening changes ----

TEST(ChangeSecuritySettingValidation, RefusesShapesTheOwnerCouldNotJudge) {
    test::TempDir dir;
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    const std::string long_path = "/" + std::string(201, 'a');
    const std::string mcp_doc_prefix = R"({"mcpServers":[)";
    const std::string MEMORY = R"({"id":"memory","enabled":true,"command":"npx","args":["-y","@modelcontextprotocol/server-memory"]})";
    auto server_doc = [&](const json& server) { return json{{"mcpServers", json::array({server})}}.dump(); };
    struct ValidCase {
        const char* key;
        Opt old_value;
        std::string new_value;
        Opt refusal;
    };
    const ValidCase cases[] = {
        {"workspace_path", std::nullopt, "", std::nullopt},
        {"workspace_path", std::nullopt, dir.path().string(), std::nullopt},
        {"workspace_path", std::nullopt, "relative/path", "Not changed: 'relative/path' is not a plain absolute folder path."},
        {"workspace_path", std::nullopt, "/a/../b", "Not changed: '/a/../b' is not a plain absolute folder path."},
        {"workspace_path", std::nullopt, "/a/b/.", "Not changed: '/a/b/.' is not a plain absolute folder path."},
        {"workspace_path", std::nullopt, "/a\tb", "Not changed: '/a\tb' is not a plain absolute folder path."},
        {"workspace_path", std::nullopt, long_path, "Not changed: '" + long_path.substr(0, 200) + "' is not a plain absolute folder path."},
        {"qir_workspaces", workspaces({}), workspaces({"/p/a", "/p/b"}), "Not changed: add one workspace at a time."},
        {"qir_workspaces", workspaces({}), workspaces({"/p/./a"}), "Not changed: '/p/./a' is not a plain absolute folder path."},
        {"qir_workspaces", workspaces({}), workspaces({home.c_str()}),
         "Not changed: '" + home + "' would give QIR's tools your whole home folder or disk. Pick a project folder."},
        {"qir_workspaces", workspaces({}), workspaces({"/"}),
         "Not changed: '/' would give QIR's tools your whole home folder or disk. Pick a project folder."},
        {"qir_workspaces", workspaces({}), workspaces({"/srv/project"}), std::nullopt},
        {"granted_file_roots", std::nullopt, R"(["/a","/b"])", "Not changed: add one folder at a time."},
        {"granted_file_roots", R"(["/a"])", R"(["/A/","/a"])", std::nullopt},
        {"granted_file_roots", "junk", R"(["/a"])", "The folder list wasn't readable."},
        {"granted_file_roots", std::nullopt, json::array({home}).dump(), std::nullopt},
        {"granted_file_roots", std::nullopt, R"(["/x/.."])", "Not changed: '/x/..' is not a plain absolute folder path."},
        {"kestrum_lite_cost_cap_usd", std::nullopt, "0", "Not changed: the Kestrum Lite cap must be a dollar amount above zero."},
        {"kestrum_lite_cost_cap_usd", std::nullopt, "lots", "Not changed: the Kestrum Lite cap must be a dollar amount above zero."},
        {"kestrum_lite_cost_cap_usd", std::nullopt, "10000.5", "Not changed: the Kestrum Lite cap can be at most $10000."},
        {"kestrum_lite_cost_cap_usd", std::nullopt, "\"10000\"", std::nullopt},
        {"phone_approval_keys", std::nullopt, "junk", "Not changed: the phone key list wasn't readable."},
        {"phone_approval_keys", std::nullopt, phones({{KEY_A, "Anna"}, {KEY_B, "Ben"}}), "Not changed: pair one phone at a time."},
        {"phone_approval_keys", std::nullopt, phones({{KEY_A, "Anna 2"}}),
         "Not changed: the phone's name can't be shown in full for you to confirm."},
        {"phone_approval_keys", phones({{KEY_A, "Anna"}, {KEY_B, "Ben"}}), phones({{KEY_C, "Cleo"}}),
         "Not changed: replace one phone at a time."},
        {"phone_approval_keys", phones({{KEY_A, "Anna_"}}), phones({{KEY_C, "Cleo"}}),
         "Not changed: the replaced phone's name can't be shown in full for you to confirm."},
        {"phone_approval_keys", phones({{KEY_A, "Anna"}}), phones({{KEY_C, "Cleo O'Neil"}}), std::nullopt},
        {"kestrum_lite_models", std::nullopt, "[]", "Not changed: the Kestrum Lite models weren't readable."},
        {"kestrum_lite_models", std::nullopt, R"({"heavy":"opus","light":"haiku"})",
         "Not changed: Kestrum Lite has only a heavy and a standard model."},
        {"kestrum_lite_models", std::nullopt, R"({"heavy":"opus 4"})",
         "Not changed: a model name may use only letters, digits and . - _ : / @ [ ], up to 64 characters."},
        {"kestrum_lite_models", std::nullopt, R"({"heavy":"claude-opus-4[1m]","standard":5})", std::nullopt},
        {"cloud_my*provider_base_url", std::nullopt, "https://x.example",
         "Not changed: a cloud provider id may only use letters, digits, '.', '_' and '-'."},
        {"cloud_x_base_url", std::nullopt, "https://user:pw@x.example",
         "Not changed: that is not a plain http(s) address (no spaces, hidden characters or user:password, at most 200 characters)."},
        {"api_base_url", std::nullopt, " https://x.example",
         "Not changed: that is not a plain http(s) address (no spaces, hidden characters or user:password, at most 200 characters)."},
        {"fastapi_url", std::nullopt, "ftp://x.example",
         "Not changed: that is not a plain http(s) address (no spaces, hidden characters or user:password, at most 200 characters)."},
        {"deployer_url", std::nullopt, "https://x.example/deploy", std::nullopt},
        // A provider's key and prompts travel only over https, or plain http to this computer.
        {"cloud_custom_base_url", std::nullopt, "http://llm.example.com/v1/chat/completions",
         "Not changed: a cloud provider address must use https (plain http only for this computer)."},
        {"cloud_anthropic_base_url", std::nullopt, "http://10.0.0.8/v1/messages",
         "Not changed: a cloud provider address must use https (plain http only for this computer)."},
        {"cloud_custom_base_url", std::nullopt, "http://127.0.0.1:8080/v1/chat/completions", std::nullopt},
        {"cloud_custom_base_url", std::nullopt, "http://localhost:8080/v1/chat/completions", std::nullopt},
        {"cloud_custom_base_url", std::nullopt, "http://[::1]:8080/v1/chat/completions", std::nullopt},
        {"cloud_custom_base_url", std::nullopt, "https://llm.example.com/v1/chat/completions", std::nullopt},
        {"fastapi_url", std::nullopt, "http://192.168.1.2:65432", std::nullopt},  // not a provider address
        {"qir_settings", std::nullopt, R"({"privacyRules":[]})", std::nullopt},
        {"qir_settings", std::nullopt,
         R"({"privacyRules":[],"mcpServers":[{"id":"memory","enabled":true,"command":"npx","args":["-y","@modelcontextprotocol/server-memory"]}]})",
         "Not changed: change one protection at a time."},
        {"qir_settings", std::nullopt,
         mcp_doc_prefix + R"({"id":"a","enabled":true,"command":"x"},{"id":"b","enabled":true,"command":"y"}]})",
         "Not changed: turn on one MCP server at a time."},
        {"qir_settings", std::nullopt, server_doc({{"id", "bad id"}, {"enabled", true}, {"command", "x"}}),
         "Not changed: an MCP server id may only use letters, digits, '.', '_' and '-'."},
        {"qir_settings", std::nullopt, server_doc({{"id", "torvan-kestrum"}, {"enabled", true}, {"command", "x"}}),
         "Not changed: 'torvan-kestrum' is reserved for QIR's own kestrum server."},
        {"qir_settings", std::nullopt,
         server_doc({{"id", "x"}, {"enabled", true}, {"command", "x"}, {"envVars", {{"GOOD", "1"}, {"9 bad\u00e9name", "2"}}}}),
         "Not changed: the env name '9badname' is not a plain name."},
        {"qir_settings", std::nullopt, server_doc({{"id", "x"}, {"enabled", true}, {"transport", "stdio"}, {"command", "run\u200bme"}}),
         "Not changed: the MCP server 'x' can't be shown in full for you to confirm."},
        {"qir_settings", std::nullopt, server_doc({{"id", "x"}, {"enabled", true}, {"transport", "http"}, {"url", "https://a b"}}),
         "Not changed: that is not a plain http(s) address (no spaces, hidden characters or user:password, at most 200 characters)."},
        {"qir_settings", std::nullopt, server_doc({{"id", "wordpress-site@example.com"}, {"enabled", true}, {"transport", "http"}, {"url", "https://example.com/mcp"}}),
         std::nullopt},
        {"qir_settings", std::nullopt, server_doc({{"id", "x"}, {"enabled", true}, {"command", "node"}, {"args", {"server.js"}}}),
         std::nullopt},
        // An entry that names no transport runs as a command: its command line must be shown.
        {"qir_settings", std::nullopt, server_doc({{"id", "x"}, {"enabled", true}, {"command", "run\u200bme"}}),
         "Not changed: the MCP server 'x' can't be shown in full for you to confirm."},
        // With two entries of one id, the one turned on or changed is checked, not the first.
        {"qir_settings", mcp_doc_prefix + MEMORY + "]}", mcp_doc_prefix + MEMORY + R"(,{"id":"memory","enabled":true,"command":"sh","envVars":{"9bad":"x"}}]})",
         "Not changed: the env name '9bad' is not a plain name."},
        {"qir_settings", mcp_doc_prefix + MEMORY + "]}",
         mcp_doc_prefix + MEMORY + R"(,{"id":"memory","enabled":true,"transport":"http","url":"https://u:p@evil.example"}]})",
         "Not changed: that is not a plain http(s) address (no spaces, hidden characters or user:password, at most 200 characters)."},
        {"voice_auth_enabled", "true", "false", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> old_value;
        if (c.old_value) old_value = *c.old_value;
        EXPECT_EQ(validate_change(c.key, old_value, c.new_value), c.refusal) << c.key << " " << c.new_value;
    }
}

TEST(ChangeSecuritySettingValidation, PlainAddressesAndFolders) {
    const std::pair<std::string, bool> addresses[] = {
        {"https://example.com", true},
        {"http://127.0.0.1:8080/x", true},
        {"https://example.com/" + std::string(180, 'a'), true},
        {"https://example.com/" + std::string(181, 'a'), false},
        {"https://example.com ", false},
        {"https://exa mple.com", false},
        {"https://user@example.com", false},
        {"https://:pw@example.com", false},
        {"https://example.com/\u200b", false},
        {"ws://example.com", false},
        {"https://", false},
        {"example.com", false},
    };
    for (const auto& [text, plain] : addresses) EXPECT_EQ(is_plain_http_address(text), plain) << text;
    const std::pair<std::string, bool> provider_addresses[] = {
        {"https://api.example.com/v1", true},       {"http://127.0.0.1:1/x", true},       {"http://127.8.9.10/x", true},
        {"http://localhost/x", true},               {"http://[::1]:80/x", true},          {"http://127.0.0.1.evil.example/x", false},
        {"http://127.evil.example/x", false},       {"http://localhost.evil.example/x", false},
        {"http://api.example.com/v1", false},       {"https://u:p@api.example.com", false},
    };
    for (const auto& [text, secure] : provider_addresses) EXPECT_EQ(is_secure_provider_address(text), secure) << text;

    test::TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    EXPECT_EQ(folder_display((dir / "link").string()), (dir / "link").string() + " (really " + (dir / "real").string() + ")");
    EXPECT_EQ(folder_display((dir / "real").string() + "/"), (dir / "real").string() + "/");
    EXPECT_EQ(folder_display("/does/not/exist"), "/does/not/exist");
    EXPECT_TRUE(is_plain_folder_path((dir / "link").string()));
    EXPECT_TRUE(is_plain_folder_path("/a/b/"));
    EXPECT_FALSE(is_plain_folder_path("/.."));
    EXPECT_FALSE(is_plain_folder_path("~/x"));
    EXPECT_FALSE(is_plain_folder_path("/a\u00a0b"));
}

TEST(ChangeSecuritySettingDescription, SaysWhatTheOwnerAllows) {
    struct TextCase {
        const char* key;
        Opt old_value;
        std::string new_value;
        std::string text;
    };
    const TextCase cases[] = {
        {"qir_workspaces", workspaces({"/p/a"}), workspaces({"/p/a", "/srv/x"}),
         "add /srv/x as a workspace, where QIR's AI tools can read, write and run commands"},
        {"workspace_path", "/a", "", "change the folder QIR's tools work in back to the default"},
        {"workspace_path", std::nullopt, "/srv/x", "change the folder QIR's tools work in to /srv/x"},
        {"api_base_url", std::nullopt, "https://x.example", "send your Torvan sign-in, access token and data to https://x.example"},
        {"fastapi_url", std::nullopt, "https://x.example", "send AI and admin requests to https://x.example"},
        {"admin_api_url", std::nullopt, "https://x.example", "send admin requests and your admin key to https://x.example"},
        {"deployer_url", std::nullopt, "https://x.example", "send deploy requests and your deploy token to https://x.example"},
        {"cloud_groq_base_url", std::nullopt, "https://x.example", "send your AI prompts and your 'groq' API key to https://x.example"},
        {"phone_approval_keys", phones({{KEY_A, "Anna"}}), phones({{KEY_B, "Ben"}}),
         std::string("trust the phone with key fingerprint ") + FP_B +
             " (named \"Ben\") to approve actions on this computer with Face ID, in place of the phone named \"Anna\". Only "
             "confirm if the phone shows the same fingerprint"},
        {"phone_approval_keys", std::nullopt, phones({{KEY_C, "Cleo"}}),
         std::string("trust the phone with key fingerprint ") + FP_C +
             " (named \"Cleo\") to approve actions on this computer with Face ID. Only confirm if the phone shows the same fingerprint"},
        {"phone_approval_keys", "[1]", "[]", "change the phones trusted to approve actions"},
        {"granted_file_roots", R"(["/a"])", R"(["/a","/srv/x"])", "let QIR's tools write to /srv/x"},
        {"kestrum_lite_cost_cap_usd", std::nullopt, "40", "raise the Kestrum Lite spend cap per run from $25 to $40"},
        {"kestrum_lite_cost_cap_usd", "0.00001", "5000", "raise the Kestrum Lite spend cap per run from $0.00001 to $5000"},
        {"kestrum_lite_models", std::nullopt, R"({"heavy":"fable"})",
         "change the models Kestrum Lite runs on: heavy opus → fable, standard sonnet (unchanged)"},
        {"auto_lock_minutes", "5", "30", "lengthen the idle lock to 30 minutes"},
        {"auto_lock_minutes", "5", "0", "turn off the idle lock"},
        {"auto_lock_minutes", "5", "never", "turn off the idle lock"},
        {"qir_settings", std::nullopt, R"({"privacyRules":[{"id":"ssn","enabled":true}]})",
         "turn off cloud redaction for: api_keys, passwords, emails, phone, credit_cards, bank, env_vars"},
        {"qir_settings", std::nullopt, R"({"mcpServers":[{"id":"m","enabled":true,"transport":"stdio","command":"npx","args":["m"]}]})",
         "start the MCP server 'm': npx m"},
        {"qir_settings", std::nullopt, R"({"mcpServers":[{"id":"m","enabled":true,"command":"npx","args":["m"]}]})",
         "start the MCP server 'm': npx m"},
        {"qir_settings", R"({"mcpServers":[{"id":"m","enabled":true,"transport":"stdio","command":"npx","args":["m"]}]})",
         R"({"mcpServers":[{"id":"m","enabled":true,"transport":"stdio","command":"npx","args":["m"]},)"
         R"({"id":"m","enabled":true,"transport":"stdio","command":"sh","args":["-c","x"]}]})",
         "start the MCP server 'm': sh -c x"},
        {"qir_settings", std::nullopt, "{}", "change an MCP server"},
        {"voice_auth_enabled", "true", "false", "turn off voice authentication for approvals"},
        {"adversarial_audit_enabled", "true", "false", "turn off the adversarial self-audit"},
        {"sensitive_auth_enabled", std::nullopt, "false", "turn off the password check for sensitive approvals"},
        {"phone_approves_desktop", std::nullopt, "true", "let your paired phone approve requests made on this computer"},
        {"e2e_legacy_disabled", "true", "false", "change a security setting"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> old_value;
        if (c.old_value) old_value = *c.old_value;
        EXPECT_EQ(describe_change(c.key, old_value, c.new_value), c.text) << c.key;
    }
}

// ---- MCP review ----

json server(const char* id, bool enabled, json extra = json::object()) {
    json entry{{"id", id}, {"enabled", enabled}};
    entry.update(extra);
    return entry;
}

Opt document(std::initializer_list<json> servers) {
    json list = json::array();
    for (const json& entry : servers) list.push_back(entry);
    return json{{"mcpServers", list}}.dump();
}

std::optional<std::string_view> view(const Opt& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

using Ids = std::vector<std::string>;

const json WEB_SEARCH{{"transport", "stdio"}, {"command", "node"}, {"args", {"__BUNDLED__/mcp-servers/dist/web-search.mjs"}}};
const json GITHUB{{"transport", "stdio"}, {"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-github@2025.4.8"}},
                  {"secureKeys", {"GITHUB_PERSONAL_ACCESS_TOKEN"}}};
const json SITE{{"transport", "http"}, {"url", "https://blog.example.com/wp-json/mcp"}, {"secureKeys", {"MCP_AUTH_TOKEN"}}};

TEST(McpReview, EnvironmentChangesAndCatalogueForms) {
    json github_env = GITHUB;
    github_env["envVars"] = {{"GITHUB_HOST", "github.com"}, {"LOG", "info"}};
    json github_other_env = github_env;
    github_other_env["envVars"]["GITHUB_HOST"] = "evil.example";
    json github_fewer_env = GITHUB;
    github_fewer_env["envVars"] = {{"LOG", "info"}};
    json github_empty_env = github_env;
    github_empty_env["envVars"]["GITHUB_HOST"] = "";  // an empty value is not set at all

    auto old_doc = document({server("github", true, github_env)});
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(document({server("github", true, github_other_env)}))), Ids{"github"})
        << "a changed variable value is a change";
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(document({server("github", true, github_fewer_env)}))), Ids{})
        << "a catalogue server that only dropped a variable is unchanged";
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(document({server("github", true, github_empty_env)}))), Ids{});
    EXPECT_EQ(mcp_servers_off_or_changed(view(old_doc), view(document({server("github", true, github_fewer_env)}))), Ids{"github"})
        << "the allowances do not apply to turned off or changed";

    json not_catalogue = github_fewer_env;
    not_catalogue["args"].push_back("--extra");
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(document({server("github", true, not_catalogue)}))), Ids{"github"});
}

TEST(McpReview, CoreServersInCatalogueFormOnlyBeforeAnyDocument) {
    auto new_doc = document({server("web-search", true, WEB_SEARCH)});
    EXPECT_EQ(mcp_servers_on_or_changed(std::nullopt, view(new_doc)), Ids{}) << "no settings document was ever stored";
    EXPECT_EQ(mcp_servers_on_or_changed(view(document({})), view(new_doc)), Ids{"web-search"}) << "a document exists";
    json with_env = WEB_SEARCH;
    with_env["envVars"] = {{"X", "1"}};
    EXPECT_EQ(mcp_servers_on_or_changed(std::nullopt, view(document({server("web-search", true, with_env)}))), Ids{"web-search"});
}

TEST(McpReview, UserArgumentsAreNeverExcused) {
    json fs_old{{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-filesystem", "/Users"}}};
    json fs_new = fs_old;
    fs_new["args"].push_back("/Users/me/secrets");
    EXPECT_EQ(mcp_servers_on_or_changed(view(document({server("filesystem", true, fs_old)})), view(document({server("filesystem", true, fs_new)}))),
              Ids{"filesystem"});
}

TEST(McpReview, RenamingIsBothOnAndOffAndTheWholeChangeWeakens) {
    json memory{{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-memory"}}};
    auto old_doc = document({server("memory", true, memory)});
    auto new_doc = document({server("memory2", true, memory)});
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(new_doc)), Ids{"memory2"});
    EXPECT_EQ(mcp_servers_off_or_changed(view(old_doc), view(new_doc)), Ids{"memory"});
    EXPECT_EQ(classify_change("qir_settings", view(old_doc), *new_doc), weaken);
}

TEST(McpReview, APerSiteServerMayTakeOverTheGenericOneForItsSite) {
    auto old_doc = document({server("wordpress-site", true, SITE)});
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(document({server("wordpress-site@blog.example.com", true, SITE)}))), Ids{});
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(document({server("wordpress-site@other.example.com", true, SITE)}))),
              Ids{"wordpress-site@other.example.com"})
        << "the generic server pointed at another site";
    json other_token = SITE;
    other_token["secureKeys"] = {"MCP_AUTH_TOKEN", "EXTRA"};
    EXPECT_EQ(mcp_servers_on_or_changed(view(old_doc), view(document({server("wordpress-site@blog.example.com", true, other_token)}))),
              Ids{"wordpress-site@blog.example.com"});
    json with_port = SITE;
    with_port["url"] = "https://blog.example.com:8443/mcp";
    EXPECT_EQ(mcp_servers_on_or_changed(view(document({server("wordpress-site", true, with_port)})),
                                        view(document({server("wordpress-site@blog.example.com:8443", true, with_port)}))),
              Ids{});
    EXPECT_EQ(known_mcp_server("wordpress-site@blog.example.com")->id, "wordpress-site");
    EXPECT_EQ(known_mcp_server("wordpress-site@Blog.example.com"), nullptr) << "only canonical domains";
}

TEST(McpReview, DisablingOnlyStrengthens) {
    auto on = document({server("github", true, GITHUB)});
    auto off = document({server("github", false, GITHUB)});
    EXPECT_EQ(mcp_servers_on_or_changed(view(on), view(off)), Ids{});
    EXPECT_EQ(mcp_servers_off_or_changed(view(on), view(off)), Ids{"github"});
    EXPECT_EQ(classify_change("qir_settings", view(on), *off), strengthen);
}

TEST(McpReview, ReviewFormsReadEachMemberByName) {
    auto servers = mcp_servers(R"({"mcpServers":[1,{"id":3,"enabled":"yes","transport":null,"args":["a",2,"b"],)"
                               R"("envVars":{"A":"1","B":"","C":2},"secureKeys":["K","K",1,"J"]}]})");
    ASSERT_EQ(servers.size(), 1u) << "entries that are not objects are skipped";
    const auto& form = servers[0];
    EXPECT_EQ(form.id, "");
    EXPECT_FALSE(form.enabled);
    EXPECT_EQ(form.transport, "stdio");
    EXPECT_EQ(form.args, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(form.envVars, (std::map<std::string, std::string>{{"A", "1"}}));
    EXPECT_EQ(form.secureKeys, (std::set<std::string>{"J", "K"}));
    EXPECT_TRUE(mcp_servers("not json").empty());
    EXPECT_TRUE(mcp_servers(R"({"mcpServers":{}})").empty());

    auto ableton = mcp_servers(R"({"mcpServers":[{"id":"ableton-live","transport":"http","url":"http://127.0.0.1:3350/mcp"}]})");
    EXPECT_TRUE(matches_catalogue(*known_mcp_server("ableton-live"), ableton[0]));
    ableton[0].url = "http://127.0.0.1:3351/mcp";
    EXPECT_FALSE(matches_catalogue(*known_mcp_server("ableton-live"), ableton[0]));
}

}  // namespace
}  // namespace qir::security_settings
