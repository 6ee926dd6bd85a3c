#include "conversation/chat_inputs.hpp"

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

}  // namespace qir::chat_inputs
