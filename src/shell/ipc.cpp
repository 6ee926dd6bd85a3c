#include "shell/ipc.hpp"

#include <fmt/core.h>

namespace qir::shell {

void Reply::deliver(bool resolved, std::string json_text) {
    if (m_answered.exchange(true)) return;
    if (m_sink) m_sink(resolved, std::move(json_text));
}

void Reply::resolve(const nlohmann::json& value) { resolve_json(value); }
void Reply::resolve(const nlohmann::ordered_json& value) { resolve_json(value); }

template <class Json>
void Reply::resolve_json(const Json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const typename Json::exception& e) {
        // A value that cannot be written as JSON rejects with the writer's message.
        reject(e.what());
        return;
    }
    deliver(true, std::move(text));
}

void Reply::reject(std::string_view message) {
    deliver(false, nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void respond(Reply& reply, const Result<nlohmann::json>& result) {
    if (result) reply.resolve(*result);
    else reply.reject(result.error());
}

void respond(Reply& reply, const Result<nlohmann::ordered_json>& result) {
    if (result) reply.resolve(*result);
    else reply.reject(result.error());
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

Result<std::optional<const nlohmann::json*>> Args::find(std::string_view key, bool required) const {
    if (std::holds_alternative<BytesPayload>(m_payload))
        return fail(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    const auto& json = std::get<nlohmann::json>(m_payload);
    if (json.is_object()) {
        auto it = json.find(key);
        if (it != json.end()) return std::optional<const nlohmann::json*>(&*it);
    }
    if (required) return fail(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
    return std::optional<const nlohmann::json*>{};
}

}  // namespace qir::shell
