#include "conversation/chat_cloud.hpp"

#include "conversation/chat_inputs.hpp"
#include "conversation/tool_trace.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "shell/ipc.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"

#include <nlohmann/json.hpp>

namespace qir::chat_cloud {

using nlohmann::json;

Result<json> chat_cloud(shell::App& app, const shell::Args& args) {
    auto inputs = TRY(chat_inputs::read_turn_inputs(args));
    auto provider_id = TRY(args.text("providerId"));

    return chat_turn::run_streaming_turn(app.events(), inputs.conversation_id, inputs.turn_id, chat_turn::TurnKind::Hosted, [&](std::stop_token stop) -> Result<json> {
        if (!inputs.minimal) tool_trace::reset_tool_trace(app, inputs.conversation_id);
        auto provider = cloud_llm::resolve_provider(app, provider_id);
        if (!provider) return fail(std::string(NO_CLOUD_KEY));
        auto key = cloud_llm::provider_api_key(provider->id);
        if (!key) return fail(std::string(NO_CLOUD_KEY));

        std::vector<cloud_llm::ChatMessage> messages = chat_inputs::turn_messages(app, inputs);

        std::vector<ToolDefinition> tools;
        if (!inputs.minimal) tools = tool_list::build_engine_tool_list(app, /*include_google_workspace=*/false);
        auto reply = TRY(cloud_llm::run_hosted_turn(app, std::move(messages), tools, *provider, *key, inputs.conversation_id, stop));
        return json(std::move(reply));
    });
}

}  // namespace qir::chat_cloud
