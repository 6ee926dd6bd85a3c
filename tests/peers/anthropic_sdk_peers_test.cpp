// The stand-in of the Anthropic model list speaks the API as its official SDK reads it: the
// SDK's models.list() pages through it (has_more, last_id, after_id) to the same models that
// QIR's own client collects.
#include "engines/hosted/anthropic_models.hpp"

#include "support/build_paths.hpp"
#include "support/fake_llm_server.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::anthropic_models::sdk_peer_test {
namespace {

using nlohmann::json;

constexpr const char* SDK_KEY = "sk-ant-sdk-peer-0123456789";

TEST(AnthropicSdkPeer, TheOfficialSdkAndQirPageThroughTheSameList) {
    const auto folder = test::source_dir() / "tests" / "peers" / "anthropic";
    if (!std::filesystem::exists(folder / "node_modules" / "@anthropic-ai" / "sdk")) GTEST_SKIP() << "tests/peers/anthropic is not installed (scripts/setup.sh)";
    std::vector<json> models;
    std::vector<std::string> ids;
    for (int i = 1; i <= 7; ++i) {
        ids.push_back("claude-sdk-" + std::to_string(i));
        models.push_back(test::anthropic_model_info(ids.back(), "SDK model " + std::to_string(i)));
    }
    test::FakeLlmServer server;
    server.serve_anthropic_models(models, 3, SDK_KEY);

    auto sdk = test::run_program({"node", (folder / "list-models.mjs").string(), server.url(""), SDK_KEY, "2"});
    ASSERT_EQ(sdk.status, 0) << sdk.errors;
    EXPECT_EQ(json::parse(sdk.output), json(ids));
    std::vector<std::string> sdk_targets;
    for (const auto& request : server.requests()) {
        sdk_targets.push_back(request.target);
        EXPECT_TRUE(request.header("anthropic-version")) << "the SDK names its API version too";
    }
    EXPECT_EQ(sdk_targets, (std::vector<std::string>{"/v1/models?limit=2", "/v1/models?limit=2&after_id=claude-sdk-2",
                                                     "/v1/models?limit=2&after_id=claude-sdk-4", "/v1/models?limit=2&after_id=claude-sdk-6"}));

    std::size_t before = server.request_count();
    auto ours = list_models_at(server.url("/v1/models"), std::string(SDK_KEY));
    EXPECT_FALSE(ours.error);
    std::vector<std::string> our_ids;
    for (const auto& model : ours.models) our_ids.push_back(model.id);
    EXPECT_EQ(our_ids, ids);
    EXPECT_EQ(server.requests().at(before + 1).target, "/v1/models?limit=1000&after_id=claude-sdk-3");
    EXPECT_EQ(server.requests().at(before).header("x-api-key"), SDK_KEY);
    EXPECT_EQ(server.requests().at(before).header("anthropic-version"), "2023-06-01");

    auto refused = test::run_program({"node", (folder / "list-models.mjs").string(), server.url(""), "sk-ant-wrong", "2"});
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(list_models_at(server.url("/v1/models"), std::string("sk-ant-wrong")).error, "Anthropic rejected the saved API key.");
}

}  // namespace
}  // namespace qir::anthropic_models::sdk_peer_test
