#include "conversation/chat_local.hpp"

#include "conversation/chat_inputs.hpp"
#include "conversation/tool_trace.hpp"
#include "engines/hosted/ollama.hpp"
#include "shell/app.hpp"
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
    auto inputs = TRY(chat_inputs::read_turn_inputs(args));

    return chat_turn::run_streaming_turn(app.events(), inputs.conversation_id, inputs.turn_id, chat_turn::TurnKind::Local, [&](std::stop_token stop) -> Result<json> {
        if (!inputs.minimal) tool_trace::reset_tool_trace(app, inputs.conversation_id);
        if (!ollama::is_running()) return fail(std::string(NOT_RUNNING));
        std::string model = ollama::selected_model(app);

        auto prepared = TRY(local_messages(chat_inputs::turn_messages(app, inputs)));

        std::vector<ToolDefinition> tools;
        if (!inputs.minimal) tools = tool_list::build_engine_tool_list(app, /*include_google_workspace=*/true);
        auto reply = TRY(ollama::run_chat_turn_at(std::string(ollama::BASE_URL), prepared, tools, app, model, inputs.conversation_id, stop));
        return json(std::move(reply));
    });
}

}  // namespace qir::chat_local
