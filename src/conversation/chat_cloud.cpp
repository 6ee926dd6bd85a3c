#include "conversation/chat_cloud.hpp"

#include "conversation/chat_inputs.hpp"
#include "conversation/routing.hpp"
#include "conversation/system_prompt.hpp"
#include "conversation/tool_trace.hpp"
#include "engines/cloud_keys.hpp"
#include "engines/cloud_llm_chat.hpp"
#include "shell/ipc.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"

#include <nlohmann/json.hpp>

namespace qir::chat_cloud {

using nlohmann::json;

Result<json> chat_cloud(shell::App& app, const shell::Args& args) {
    auto message = TRY(args.text("message"));
    auto conversation_id = TRY(args.text("conversationId"));
    auto history = TRY(chat_inputs::read_history(args));
    auto site = TRY(args.text("siteDomain"));
    auto products = TRY(args.get<std::vector<std::string>>("siteProducts"));
    auto turn_id = TRY(args.opt<std::string>("turnId"));
    auto attachments = TRY(chat_inputs::read_attachments(args));
    auto provider_id = TRY(args.text("providerId"));
    bool minimal = TRY(args.opt<bool>("minimal")).value_or(false);

    return chat_turn::run_turn(conversation_id, turn_id, chat_turn::TurnKind::Hosted, [&](std::stop_token stop) -> Result<json> {
        if (!minimal) tool_trace::reset_tool_trace(app, conversation_id);
        auto provider = cloud_llm::resolve_provider(app, provider_id);
        if (!provider) return fail(std::string(NO_CLOUD_KEY));
        auto key = cloud_llm::provider_api_key(provider->id);
        if (!key) return fail(std::string(NO_CLOUD_KEY));

        std::string text(routing::strip_route_prefix(message));
        std::vector<cloud_llm::ChatMessage> messages;
        messages.push_back(cloud_llm::ChatMessage{"system", system_prompt::build_system_prompt(app, site, products, text), {}});
        for (auto& earlier : history) messages.push_back(std::move(earlier));
        messages.push_back(cloud_llm::ChatMessage{"user", std::move(text), std::move(attachments)});

        std::vector<ToolDefinition> tools;
        if (!minimal) tools = tool_list::build_engine_tool_list(app, /*include_google_workspace=*/false);
        auto reply = TRY(cloud_llm::run_hosted_turn(app, std::move(messages), tools, *provider, *key, conversation_id, stop));
        return json(std::move(reply));
    });
}

}  // namespace qir::chat_cloud
