#include "conversation/chat_inputs.hpp"

#include "conversation/routing.hpp"
#include "conversation/system_prompt.hpp"
#include "core/json_member.hpp"
#include "shell/ipc.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qir::chat_inputs {
namespace {

using nlohmann::json;

Error invalid(const shell::Args& args, std::string_view key, std::string_view reason) {
    return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, args.command(), reason));
}

}  // namespace

Result<std::vector<cloud_llm::ChatMessage>> read_history(const shell::Args& args) {
    auto items = TRY(args.get<std::vector<json>>("history"));
    std::vector<cloud_llm::ChatMessage> out;
    for (const json& item : items) {
        if (!item.is_object()) return invalid(args, "history", "an entry is not an object");
        std::string role = json_member::text(item, "role").value_or("");
        if (role != "user" && role != "assistant") continue;
        std::string content = json_member::text(item, "content").value_or("");
        if (content.empty()) continue;
        out.push_back(cloud_llm::ChatMessage{std::move(role), std::move(content), {}});
    }
    if (out.size() > HISTORY_MAX) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(HISTORY_MAX));
    return out;
}

Result<std::vector<cloud_llm::Attachment>> read_attachments(const shell::Args& args) {
    auto items = TRY(args.get<std::vector<json>>("attachments"));
    std::vector<cloud_llm::Attachment> out;
    for (const json& item : items) {
        if (!item.is_object()) return invalid(args, "attachments", "an entry is not an object");
        auto text_of = [&](const char* key) { return json_member::text(item, key).value_or(""); };
        out.push_back(cloud_llm::Attachment{text_of("type"), text_of("media_type"), text_of("data"), text_of("name")});
    }
    return out;
}

Result<TurnInputs> read_turn_inputs(const shell::Args& args, Attachments attachments) {
    TurnInputs inputs;
    inputs.message = TRY(args.text("message"));
    inputs.conversation_id = TRY(args.text("conversationId"));
    inputs.history = TRY(read_history(args));
    inputs.site = TRY(args.text("siteDomain"));
    inputs.products = TRY(args.get<std::vector<std::string>>("siteProducts"));
    inputs.turn_id = TRY(args.opt<std::string>("turnId"));
    if (attachments == Attachments::Read) inputs.attachments = TRY(read_attachments(args));
    inputs.minimal = TRY(args.opt<bool>("minimal")).value_or(false);
    return inputs;
}

std::vector<cloud_llm::ChatMessage> turn_messages(shell::App& app, TurnInputs& inputs) {
    std::string text(routing::strip_route_prefix(inputs.message));
    std::vector<cloud_llm::ChatMessage> messages;
    messages.push_back(cloud_llm::ChatMessage{"system", system_prompt::build_system_prompt(app, inputs.site, inputs.products, text), {}});
    for (auto& earlier : inputs.history) messages.push_back(std::move(earlier));
    messages.push_back(cloud_llm::ChatMessage{"user", std::move(text), std::move(inputs.attachments)});
    return messages;
}

}  // namespace qir::chat_inputs
