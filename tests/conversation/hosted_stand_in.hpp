#pragma once
// A hosted provider for the chat-mode tests: the Anthropic key in an in-memory vault and the
// provider's address on a loopback stand-in that plays the Messages API.
#include "engines/hosted/cost.hpp"
#include "shell/app.hpp"
#include "storage/memory_vault.hpp"
#include "storage/settings.hpp"
#include "support/fake_llm_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace qir::test {

inline constexpr const char* STAND_IN_ANTHROPIC_KEY = "sk-ant-stand-in-key-0123456789";

class HostedStandIn {
public:
    explicit HostedStandIn(shell::App& app) {
        m_vault = install_memory_vault(nlohmann::json{{"cloud.anthropic.api_key", STAND_IN_ANTHROPIC_KEY}}.dump());
        app.state().manage(std::make_shared<cost::BudgetState>());
        EXPECT_TRUE(settings::write_string(app, "cloud_anthropic_base_url", server.url("/v1/messages")));
    }
    ~HostedStandIn() { install_memory_vault(); }
    HostedStandIn(const HostedStandIn&) = delete;
    HostedStandIn& operator=(const HostedStandIn&) = delete;

    // The next answer, streamed as the Messages API streams text.
    void answer(const std::string& text) { server.push({.chunks = anthropic_text_stream({text}, 100, 10)}); }
    // The text of the last user message of the n-th request.
    std::string user_text(std::size_t n) const {
        auto requests = server.requests();
        if (n >= requests.size()) return "<no request>";
        nlohmann::json body = requests[n].json();
        const nlohmann::json& last = body["messages"].back()["content"];
        if (last.is_string()) return last.get<std::string>();
        std::string text;
        for (const auto& block : last)
            if (block.value("type", "") == "text") text += block.value("text", "");
        return text;
    }

    FakeLlmServer server;

private:
    std::shared_ptr<MemoryVaultState> m_vault;
};

}  // namespace qir::test
