#include "conversation/chat_local.hpp"

#include "conversation/chat_inputs.hpp"
#include "conversation/routing.hpp"
#include "conversation/system_prompt.hpp"
#include "conversation/tool_trace.hpp"
#include "engines/ollama.hpp"
#include "shell/ipc.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qir::chat_local {

using nlohmann::json;

Result<std::vector<ollama::OllamaChatMessage>> local_messages(std::vector<cloud_llm::ChatMessage> messages) {
    std::vector<cloud_llm::ChatMessage> inlined = TRY(cloud_llm::inline_text_documents(std::move(messages)));
    std::vector<ollama::OllamaChatMessage> out;
    for (cloud_llm::ChatMessage& message : inlined) {
        ollama::OllamaChatMessage local{std::move(message.role), std::move(message.content), {}};
        for (cloud_llm::Attachment& attachment : message.attachments) {
            if (attachment.type != "image") return fail(fmt::format(fmt::runtime(PDF_REFUSED), attachment.name));
            std::string data = std::move(attachment.data);
            // Ollama takes the bare base64 text; a page may hand over a whole data URL.
            if (data.starts_with("data:"))
                if (auto comma = data.find(";base64,"); comma != std::string::npos) data.erase(0, comma + 8);
            local.images.push_back(std::move(data));
        }
        out.push_back(std::move(local));
    }
    return out;
}

Result<json> chat_local(shell::App& app, const shell::Args& args) {
    auto message = TRY(args.text("message"));
    auto conversation_id = TRY(args.text("conversationId"));
    auto history = TRY(chat_inputs::read_history(args));
    auto site = TRY(args.text("siteDomain"));
    auto products = TRY(args.get<std::vector<std::string>>("siteProducts"));
    auto turn_id = TRY(args.opt<std::string>("turnId"));
    auto attachments = TRY(chat_inputs::read_attachments(args));
    bool minimal = TRY(args.opt<bool>("minimal")).value_or(false);

    return chat_turn::run_turn(conversation_id, turn_id, chat_turn::TurnKind::Local, [&](std::stop_token stop) -> Result<json> {
        if (!minimal) tool_trace::reset_tool_trace(app, conversation_id);
        if (!ollama::is_running()) return fail(std::string(NOT_RUNNING));
        std::string model = ollama::selected_model(app);

        std::string text(routing::strip_route_prefix(message));
        std::vector<cloud_llm::ChatMessage> messages;
        messages.push_back(cloud_llm::ChatMessage{"system", system_prompt::build_system_prompt(app, site, products, text), {}});
        for (auto& earlier : history) messages.push_back(std::move(earlier));
        messages.push_back(cloud_llm::ChatMessage{"user", std::move(text), std::move(attachments)});
        auto prepared = TRY(local_messages(std::move(messages)));

        std::vector<ToolDefinition> tools;
        if (!minimal) tools = tool_list::build_engine_tool_list(app, /*include_google_workspace=*/true);
        auto reply = TRY(ollama::run_chat_turn_at(std::string(ollama::BASE_URL), prepared, tools, app, model, conversation_id, stop));
        return json(std::move(reply));
    });
}

}  // namespace qir::chat_local
