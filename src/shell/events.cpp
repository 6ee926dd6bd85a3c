#include "shell/events.hpp"

#include "core/json_escape.hpp"
#include "core/unicode.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace qir::shell {
namespace {

constexpr std::string_view REPLY_PIECE = "chat-stream";
constexpr std::string_view REPLY_DONE = "chat-stream-done";

// What a reply event says: its conversation, the piece of text it adds and whether the reply
// ended with it. None for an event that is not a reply event or names no conversation.
struct ReplyFields {
    std::string conversation_id;
    std::string piece;
    bool ended = false;
};

template <class Json>
std::optional<ReplyFields> reply_fields(std::string_view name, const Json& payload) {
    if (name != REPLY_PIECE && name != REPLY_DONE) return std::nullopt;
    if (!payload.is_object()) return std::nullopt;
    auto conversation = payload.find("conversation_id");
    if (conversation == payload.end() || !conversation->is_string()) return std::nullopt;
    ReplyFields fields{conversation->template get<std::string>(), {}, name == REPLY_DONE};
    if (name == REPLY_PIECE) {
        auto content = payload.find("content");
        if (content != payload.end() && content->is_string()) fields.piece = content->template get<std::string>();
        auto done = payload.find("done");
        fields.ended = done != payload.end() && done->is_boolean() && done->template get<bool>();
    }
    return fields;
}

}  // namespace

void EventHub::Listeners::changed() {
    auto list = std::make_shared<std::vector<std::shared_ptr<Listener>>>();
    list->reserve(by_id.size());
    for (auto& [id, listener] : by_id) list->push_back(listener);
    current = std::move(list);
}

std::uint64_t EventHub::listen(Listener listener) {
    auto listeners = m_listeners.lock();
    auto id = listeners->next_id++;
    listeners->by_id.emplace(id, std::make_shared<Listener>(std::move(listener)));
    listeners->changed();
    return id;
}

void EventHub::unlisten(std::uint64_t id) {
    auto listeners = m_listeners.lock();
    listeners->by_id.erase(id);
    listeners->changed();
}

void EventHub::emit(std::string name, const nlohmann::json& payload) {
    Event event{std::move(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    if (auto reply = reply_fields(event.name, payload)) return deliver_reply_event(event, reply->conversation_id, reply->piece, reply->ended);
    deliver(event);
}

void EventHub::emit_ordered(std::string name, const nlohmann::ordered_json& payload) {
    Event event{std::move(name), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
    if (auto reply = reply_fields(event.name, payload)) return deliver_reply_event(event, reply->conversation_id, reply->piece, reply->ended);
    deliver(event);
}

void EventHub::emit_raw(Event event) {
    if (event.name == REPLY_PIECE || event.name == REPLY_DONE) {
        auto payload = nlohmann::json::parse(event.payload_json, nullptr, false);
        if (auto reply = reply_fields(event.name, payload)) return deliver_reply_event(event, reply->conversation_id, reply->piece, reply->ended);
    }
    deliver(event);
}

void EventHub::emit_reply_piece(std::string_view conversation_id, std::string_view text) {
    // Text that is not UTF-8 goes the library's way, which writes replacement characters.
    if (!unicode::valid_utf8(conversation_id) || !unicode::valid_utf8(text))
        return emit(std::string(REPLY_PIECE), nlohmann::json{{"conversation_id", conversation_id}, {"content", text}, {"done", false}});
    Event event{std::string(REPLY_PIECE), {}};
    std::string& payload = event.payload_json;
    payload.reserve(text.size() + conversation_id.size() + 48);
    payload += R"({"content":)";
    json_escape::append_quoted(payload, text);
    payload += R"(,"conversation_id":)";
    json_escape::append_quoted(payload, conversation_id);
    payload += R"(,"done":false})";
    deliver_reply_event(event, conversation_id, text, false);
}

void EventHub::deliver_reply_event(const Event& event, std::string_view conversation_id, std::string_view piece, bool ended) {
    auto replies = m_live_replies.lock();
    if (ended) {
        if (auto found = replies->find(conversation_id); found != replies->end()) replies->erase(found);
    } else if (auto found = replies->find(conversation_id); found != replies->end()) {
        found->second += piece;
    }
    deliver(event);
}

bool EventHub::resend_live_reply(std::string_view conversation_id) {
    auto replies = m_live_replies.lock();
    auto found = replies->find(conversation_id);
    if (found == replies->end()) return false;
    nlohmann::ordered_json payload{{"conversation_id", found->first}, {"content", found->second}};
    deliver(Event{std::string(LIVE_REPLY_EVENT), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
    return true;
}

void EventHub::begin_live_reply(std::string_view conversation_id) {
    auto replies = m_live_replies.lock();
    (*replies)[std::string(conversation_id)].clear();
}

void EventHub::end_live_reply(std::string_view conversation_id) {
    auto replies = m_live_replies.lock();
    if (auto found = replies->find(conversation_id); found != replies->end()) replies->erase(found);
}

void EventHub::deliver(const Event& event) {
    std::shared_ptr<const std::vector<std::shared_ptr<Listener>>> listeners = m_listeners.lock()->current;
    // Delivered outside the lock so a listener may unlisten itself.
    for (auto& listener : *listeners) (*listener)(event);
}

}  // namespace qir::shell
