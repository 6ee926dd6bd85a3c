// The live model list of the saved Anthropic key against the loopback stand-in of the API (the
// official SDK pages through the same stand-in in tests/peers).
#include "engines/hosted/anthropic_models.hpp"

#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::anthropic_models {
namespace {

using nlohmann::json;

constexpr const char* LIST_KEY = "sk-ant-list-key-0123456789abcdef";

std::vector<json> model_infos(int count) {
    std::vector<json> out;
    for (int i = 1; i <= count; ++i) out.push_back(test::anthropic_model_info("claude-model-" + std::to_string(i), "Model " + std::to_string(i)));
    return out;
}

std::vector<std::string> ids_of(const AnthropicModelList& list) {
    std::vector<std::string> out;
    for (const auto& model : list.models) out.push_back(model.id);
    return out;
}

TEST(AnthropicModels, TheFingerprintIsTheStartOfTheKeysSha256) {
    auto digest = test::run_program({"sh", "-c", std::string("printf %s '") + LIST_KEY + "' | sha256sum"});
    ASSERT_EQ(digest.status, 0) << digest.errors;
    EXPECT_EQ(key_fingerprint(LIST_KEY), digest.output.substr(0, 16));
    EXPECT_EQ(key_fingerprint(LIST_KEY), key_fingerprint(LIST_KEY));
}

TEST(AnthropicModels, PagesFollowAfterIdUpToFivePages) {
    test::FakeLlmServer server;
    server.serve_anthropic_models(model_infos(3), 2, LIST_KEY);
    auto list = list_models_at(server.url("/v1/models"), std::string(LIST_KEY));
    EXPECT_FALSE(list.error) << *list.error;
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"claude-model-1", "claude-model-2", "claude-model-3"}));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-api-key"), LIST_KEY);
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(requests[1].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(to_json(list).dump(),
              fmt::format(R"({{"keyFingerprint":"{}","models":[{{"id":"claude-model-1","displayName":"Model 1","createdAt":"2026-02-17T00:00:00Z"}},)"
                          R"({{"id":"claude-model-2","displayName":"Model 2","createdAt":"2026-02-17T00:00:00Z"}},)"
                          R"({{"id":"claude-model-3","displayName":"Model 3","createdAt":"2026-02-17T00:00:00Z"}}],"error":null}})",
                          key_fingerprint(LIST_KEY)));

    test::FakeLlmServer many;
    many.serve_anthropic_models(model_infos(7), 1, LIST_KEY);
    auto capped = list_models_at(many.url("/v1/models"), std::string(LIST_KEY));
    EXPECT_FALSE(capped.error);
    EXPECT_EQ(capped.models.size(), 5u) << "five pages, then no more, and no error";
    EXPECT_EQ(many.request_count(), 5u);
}

TEST(AnthropicModels, TheQueryCarriesTheLimitAndThePreviousLastId) {
    test::FakeLlmServer server;
    auto page = [](json data, bool more, json last) {
        return test::ScriptedReply{200, "application/json", {json{{"data", data}, {"has_more", more}, {"last_id", last}}.dump()}, false, {}};
    };
    server.push_for("/v1/models", page(json::array({test::anthropic_model_info("a/b c", "")}), true, "a/b c"));
    server.push_for("/v1/models", page(json::array({json{{"id", "   "}}, json{{"id", "z"}, {"display_name", "Z"}}}), true, nullptr));
    auto list = list_models_at(server.url("/v1/models"), std::string(LIST_KEY));
    EXPECT_FALSE(list.error);
    ASSERT_EQ(list.models.size(), 2u);
    EXPECT_EQ(list.models[0].display_name, "a/b c") << "an empty display name shows the id";
    EXPECT_EQ(list.models[1].created_at, "");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << "has_more without last_id ends the listing";
    EXPECT_EQ(requests[0].target, "/v1/models?limit=1000");
    EXPECT_EQ(requests[1].target, "/v1/models?limit=1000&after_id=a%2Fb%20c");
}

TEST(AnthropicModels, FailuresAreReportedInTheReplyAndDropTheModels) {
    auto json_page = [](int status, std::string body) { return test::ScriptedReply{status, "application/json", {std::move(body)}, false, {}}; };
    const std::string first_page = json{{"data", json::array({test::anthropic_model_info("m1", "M1")})}, {"has_more", true}, {"last_id", "m1"}}.dump();
    const struct {
        const char* what;
        std::vector<test::ScriptedReply> pages;
        std::string error;
    } cases[] = {
        {"401", {json_page(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})")},
         "Anthropic rejected the saved API key."},
        {"403", {json_page(403, R"({"type":"error","error":{"type":"permission_error","message":"no"}})")}, "Anthropic rejected the saved API key."},
        {"500 on page two", {json_page(200, first_page), json_page(500, R"({"type":"error","error":{"type":"api_error"}})")},
         "Anthropic returned HTTP 500 for the model list."},
        {"a page without ids", {json_page(200, R"({"data":[{"display_name":"x"}]})")},
         "unexpected models response: missing field `data[0].id`"},
        {"a redirect", {test::ScriptedReply{302, "text/plain", {"moved"}, false, {}}}, "Anthropic returned HTTP 302 for the model list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeLlmServer server;
        for (const auto& reply : c.pages) server.push_for("/v1/models", reply);
        auto list = list_models_at(server.url("/v1/models"), std::string(LIST_KEY));
        EXPECT_EQ(list.error, c.error);
        EXPECT_TRUE(list.models.empty());
        EXPECT_EQ(list.key_fingerprint, key_fingerprint(LIST_KEY));
    }
    std::string nowhere;
    {
        test::FakeLlmServer gone;
        nowhere = gone.url("/v1/models");
    }
    auto unreachable = list_models_at(nowhere, std::string(LIST_KEY));
    ASSERT_TRUE(unreachable.error);
    EXPECT_TRUE(unreachable.error->starts_with("Could not reach Anthropic: ")) << *unreachable.error;
}

// The command reads the saved key and the Anthropic provider's address; without a key it asks
// nothing.
TEST(AnthropicModels, TheCommandUsesTheSavedKeyAndTheProvidersAddress) {
    test::TempDir dir;
    shell::App app{shell::Paths{dir.path(), dir.path() / "logs"}};
    test::FakeLlmServer server;
    server.serve_anthropic_models(model_infos(2), 10, LIST_KEY);
    ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", server.url("/v1/messages")));

    test::install_memory_vault(json::object().dump());
    EXPECT_EQ(to_json(list_anthropic_models(app)).dump(), R"({"keyFingerprint":null,"models":[],"error":"No Anthropic API key saved."})");
    test::install_memory_vault(json{{"cloud.anthropic.api_key", ""}}.dump());
    EXPECT_EQ(list_anthropic_models(app).error, "No Anthropic API key saved.");
    EXPECT_EQ(server.request_count(), 0u);

    test::install_memory_vault(json{{"cloud.anthropic.api_key", LIST_KEY}}.dump());
    auto list = list_anthropic_models(app);
    EXPECT_FALSE(list.error);
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"claude-model-1", "claude-model-2"}));
    EXPECT_EQ(server.requests().at(0).path, "/v1/models");

    // An address that is neither https nor this computer is never sent the key.
    ASSERT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", "http://example.com/v1/messages"));
    auto refused = list_anthropic_models(app);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->starts_with("Could not set up the model request: Not sent:")) << *refused.error;
    EXPECT_EQ(server.request_count(), 1u);
    test::install_memory_vault();
}

}  // namespace
}  // namespace qir::anthropic_models
