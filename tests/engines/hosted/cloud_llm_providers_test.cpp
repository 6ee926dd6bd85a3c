// Hosted providers: where each provider's requests go, which provider a call takes, keys from
// the vault only, and the three Cloud LLM commands.
#include "engines/hosted/cloud_llm_providers.hpp"

#include "engines/hosted/cloud_keys.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::cloud_llm {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
namespace ss = security_settings;

class Providers : public ::testing::Test {
protected:
    void SetUp() override { vault = test::install_memory_vault(); }
    void TearDown() override { test::install_memory_vault(); }

    void store_keys(const json& keys) {
        std::lock_guard guard(vault->lock);
        vault->item = keys.dump();
        keystore::install_backend(std::make_unique<test::MemoryVault>(vault));  // forget the cached read
    }
    json vault_item() {
        auto text = vault->item_text();
        return text ? json::parse(*text) : json::object();
    }
    template <class Body>
    Result<json> call(Body body, json args = json::object()) {
        shell::Payload payload = std::move(args);
        auto answer = body(app, shell::Args("cmd", payload));
        if (!answer) return fail(answer.error());
        return json::parse(answer->dump());
    }

    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    std::shared_ptr<test::MemoryVaultState> vault;
};

TEST_F(Providers, EachProviderGoesToItsOwnAddressUnlessSetAndNeverInClear) {
    struct Case {
        const char* provider;
        std::optional<const char*> setting;  // cloud_{provider}_base_url as stored
        std::optional<std::string> endpoint;  // nothing: refused
        const char* refusal = "";
    };
    const Case cases[] = {
        {"anthropic", std::nullopt, std::string(ss::ANTHROPIC_MESSAGES_URL)},
        {"openai", std::nullopt, std::string(ss::OPENAI_CHAT_URL)},
        // A Gemini key never goes to OpenAI's server.
        {"gemini", std::nullopt, std::string(ss::GEMINI_CHAT_URL)},
        {"gemini", "", std::string(ss::GEMINI_CHAT_URL)},
        {"custom", std::nullopt, std::nullopt, "The custom provider has no address yet."},
        {"custom", "  ", std::nullopt, "The custom provider has no address yet."},
        {"custom", "https://llm.example.com/v1/chat/completions", std::string("https://llm.example.com/v1/chat/completions")},
        // The Anthropic address can be moved to a proxy or a loopback stand-in.
        {"anthropic", "https://proxy.example.com/v1/messages", std::string("https://proxy.example.com/v1/messages")},
        {"anthropic", "http://127.0.0.1:8080/v1/messages", std::string("http://127.0.0.1:8080/v1/messages")},
        {"openai", "http://localhost:11434/v1/chat/completions", std::string("http://localhost:11434/v1/chat/completions")},
        {"custom", "http://[::1]:9000/chat", std::string("http://[::1]:9000/chat")},
        {"custom", "http://llm.example.com/v1/chat/completions", std::nullopt, "must use https"},
        {"anthropic", "http://192.168.1.5/v1/messages", std::nullopt, "must use https"},
        {"openai", "ftp://files.example.com/x", std::nullopt, "must use https"},
        {"mistral", std::nullopt, std::nullopt, "unknown cloud provider: mistral"},
    };
    for (const Case& c : cases) {
        std::string key = "cloud_" + std::string(c.provider) + "_base_url";
        if (c.setting) ASSERT_TRUE(settings::write_string(app, key, *c.setting));
        else ASSERT_TRUE(settings::store_delete(app, key));
        auto endpoint = provider_endpoint(app, c.provider);
        if (c.endpoint) {
            ASSERT_TRUE(endpoint) << c.provider << " " << c.setting.value_or("-") << ": " << endpoint.error();
            EXPECT_EQ(*endpoint, *c.endpoint) << c.provider;
        } else {
            ASSERT_FALSE(endpoint) << c.provider << " " << c.setting.value_or("-");
            EXPECT_THAT(endpoint.error(), HasSubstr(c.refusal)) << c.provider;
        }
    }
}

TEST_F(Providers, ARecordsPublicAddressFollowsTheSettingAndOtherAddressesAreCheckedToo) {
    ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", "http://127.0.0.1:9/v1/messages"));
    EXPECT_EQ(effective_endpoint(app, anthropic_provider("opus")).value(), "http://127.0.0.1:9/v1/messages");
    EXPECT_EQ(effective_endpoint(app, provider_config("anthropic", "Claude", "", "opus")).value(), "http://127.0.0.1:9/v1/messages");
    EXPECT_EQ(effective_endpoint(app, provider_config("gemini", "G", "", "")).value(), ss::GEMINI_CHAT_URL);
    EXPECT_EQ(effective_endpoint(app, provider_config("openai", "O", "https://eu.example.com/v1/chat", "")).value(),
              "https://eu.example.com/v1/chat");
    EXPECT_FALSE(effective_endpoint(app, provider_config("openai", "O", "http://eu.example.com/v1/chat", "")));
    EXPECT_FALSE(effective_endpoint(app, provider_config("custom", "C", "", "")));
}

TEST_F(Providers, DefaultModelsAndNames) {
    EXPECT_EQ(default_model("anthropic"), "claude-sonnet-5-5");
    EXPECT_EQ(default_model("gemini"), "gemini-flash-latest");
    EXPECT_EQ(default_model("openai"), "gpt-4o");
    EXPECT_EQ(default_model("custom"), "gpt-4o");
    auto record = anthropic_provider("claude-opus-4-1");
    EXPECT_EQ(record.id, "anthropic");
    EXPECT_EQ(record.name, "Claude (Anthropic)");
    EXPECT_EQ(record.endpoint, ss::ANTHROPIC_MESSAGES_URL);
}

TEST_F(Providers, TheRequestedProviderIsTakenWhenItHasAKeyElseTheFirstThatDoes) {
    EXPECT_EQ(resolve_provider_id("anthropic"), std::nullopt);
    EXPECT_EQ(call(cloud_key_available).value(), false);

    // A key kept the old way in the plain settings is no key.
    ASSERT_TRUE(settings::write_string(app, "cloud_openai_api_key", "sk-plain-setting-key"));
    EXPECT_EQ(resolve_provider_id("openai"), std::nullopt);
    EXPECT_FALSE(provider_api_key("openai"));

    store_keys({{"cloud.gemini.api_key", "AIza-gemini-key-123"}, {"cloud.custom.api_key", "custom-key-123"}});
    EXPECT_EQ(resolve_provider_id("anthropic"), "gemini");
    EXPECT_EQ(resolve_provider_id("custom"), "custom");
    EXPECT_EQ(resolve_provider_id("mistral"), "gemini");
    EXPECT_EQ(provider_api_key("gemini"), "AIza-gemini-key-123");
    EXPECT_EQ(call(cloud_key_available).value(), true);

    ASSERT_TRUE(settings::write_string(app, "cloud_gemini_model", " gemini-2.5-pro "));
    auto provider = resolve_provider(app, "anthropic");
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->id, "gemini");
    EXPECT_EQ(provider->model, "gemini-2.5-pro");
    EXPECT_EQ(provider->endpoint, "");
    EXPECT_EQ(resolve_provider(app, "custom")->model, "gpt-4o");

    // An unreadable vault holds no keys.
    vault = test::install_memory_vault();
    vault->read_error = "Keychain read failed: locked";
    EXPECT_EQ(resolve_provider_id("gemini"), std::nullopt);
    EXPECT_EQ(call(cloud_key_available).value(), false);
}

TEST_F(Providers, TheListShowsTheFourProvidersWithTheirKeysAndModels) {
    store_keys({{"cloud.openai.api_key", "sk-openai-key-1234"}});
    ASSERT_TRUE(settings::write_string(app, "cloud_openai_model", "gpt-4.1"));
    ASSERT_TRUE(settings::write_string(app, "cloud_custom_base_url", "http://127.0.0.1:8080/v1/chat/completions"));
    auto row = [](const char* id, bool configured, json model, json fixed, json saved) {
        return json{{"id", id}, {"configured", configured}, {"model", model}, {"default_base_url", fixed}, {"base_url", saved}};
    };
    EXPECT_EQ(call(get_cloud_providers).value(), (json::array({
                                                     row("anthropic", false, nullptr, std::string(ss::ANTHROPIC_MESSAGES_URL), nullptr),
                                                     row("openai", true, "gpt-4.1", std::string(ss::OPENAI_CHAT_URL), nullptr),
                                                     row("gemini", false, nullptr, std::string(ss::GEMINI_CHAT_URL), nullptr),
                                                     row("custom", false, nullptr, nullptr, "http://127.0.0.1:8080/v1/chat/completions"),
                                                 })));
}

TEST_F(Providers, SavingStoresTheKeyInTheVaultAndTheRestInSettings) {
    auto saved = call(save_cloud_provider, {{"providerId", "openai"}, {"apiKey", "  sk-new-openai-key-99 "},
                                            {"model", "gpt-4.1"}, {"baseUrl", std::string(ss::OPENAI_CHAT_URL)}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, nullptr);
    EXPECT_EQ(vault_item()["cloud.openai.api_key"], "sk-new-openai-key-99");
    EXPECT_EQ(settings::get_string(app, "cloud_openai_model"), "gpt-4.1");
    EXPECT_EQ(settings::get_string(app, "cloud_openai_base_url"), ss::OPENAI_CHAT_URL);
    EXPECT_FALSE(settings::get_string(app, "cloud_openai_api_key"));

    // An empty key keeps the stored one, and so does an empty address; the model can change alone.
    ASSERT_TRUE(call(save_cloud_provider, {{"providerId", "openai"}, {"apiKey", ""}, {"model", "gpt-4o"}, {"baseUrl", ""}}));
    EXPECT_EQ(vault_item()["cloud.openai.api_key"], "sk-new-openai-key-99");
    EXPECT_EQ(settings::get_string(app, "cloud_openai_model"), "gpt-4o");
    EXPECT_EQ(settings::get_string(app, "cloud_openai_base_url"), ss::OPENAI_CHAT_URL);
}

TEST_F(Providers, ARefusedSaveLeavesNoKeyInTheVault) {
    struct Case {
        json args;
        const char* error;
    };
    const Case cases[] = {
        // A new address that the owner has not confirmed: the settings guard refuses it.
        {{{"providerId", "custom"}, {"apiKey", "custom-secret-key"}, {"model", "m"}, {"baseUrl", "https://llm.example.com/v1"}},
         "SECURITY_AUTH_REQUIRED: weakening 'cloud_custom_base_url'"},
        // The Anthropic key never goes to an OpenAI address without the owner.
        {{{"providerId", "anthropic"}, {"apiKey", "sk-ant-secret-key"}, {"model", ""}, {"baseUrl", std::string(ss::OPENAI_CHAT_URL)}},
         "SECURITY_AUTH_REQUIRED: weakening 'cloud_anthropic_base_url'"},
        {{{"providerId", "custom"}, {"apiKey", "custom-secret-key"}, {"model", "m"}, {"baseUrl", "http://llm.example.com/v1"}},
         "Not saved: a cloud provider address must use https (plain http only for this computer)."},
        {{{"providerId", "mistral"}, {"apiKey", "mistral-secret-key"}, {"model", "m"}, {"baseUrl", ""}},
         "unknown cloud provider: mistral"},
        {{{"providerId", "open ai"}, {"apiKey", "secret-key-1234"}, {"model", "m"}, {"baseUrl", ""}},
         "A cloud provider id may only use letters, digits, '.', '_' and '-'."},
        {{{"providerId", "a@b"}, {"apiKey", "secret-key-1234"}, {"model", "m"}, {"baseUrl", ""}},
         "A cloud provider id may only use letters, digits, '.', '_' and '-'."},
        {{{"providerId", "openai"}, {"apiKey", "sk-key\r\nX-Injected: 1"}, {"model", "m"}, {"baseUrl", ""}},
         "Not saved: an API key can't contain spaces, line breaks or other hidden characters."},
    };
    for (const Case& c : cases) {
        auto saved = call(save_cloud_provider, c.args);
        ASSERT_FALSE(saved) << c.args;
        EXPECT_THAT(saved.error(), HasSubstr(c.error)) << c.args;
        EXPECT_EQ(vault->write_count(), 0) << c.args;
        EXPECT_FALSE(vault->item_text()) << c.args;
    }
    EXPECT_FALSE(settings::get_string(app, "cloud_custom_base_url"));
    auto missing = call(save_cloud_provider, {{"providerId", "openai"}, {"apiKey", "k"}, {"model", "m"}});
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("baseUrl"));
}

}  // namespace
}  // namespace qir::cloud_llm
