#pragma once
// Named events pushed to the interface. Every listener (each open /events stream) gets
// every event; a listener that falls too far behind loses its oldest events.
//
// The hub also keeps the text of each chat turn's reply while it streams ("chat-stream"
// pieces, until "chat-stream-done" or the turn's end), so that a page that lost its stream
// during a reply can be sent the whole text so far as one "chat-stream-resume" event. The
// pieces and that event pass the listeners in one order under one lock: a stream carries
// exactly the pieces that came after the text it was sent, so the page neither loses nor
// repeats any of it.
#include "core/locked.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qir::shell {

struct Event {
    std::string name;
    std::string payload_json;  // the payload already written as JSON text
};

class EventHub {
public:
    using Listener = std::function<void(const Event&)>;

    // Listeners are called on the emitting thread and must not block.
    std::uint64_t listen(Listener listener);
    void unlisten(std::uint64_t id);

    void emit(std::string name, const nlohmann::json& payload);
    // For payloads whose fields have a fixed order: written as built (emit sorts members).
    void emit_ordered(std::string name, const nlohmann::ordered_json& payload);
    void emit_raw(Event event);
    // A piece of a reply as the hosted engines stream it: "chat-stream" {conversation_id,
    // content, done: false}, its payload written directly (the same bytes emit gives it).
    void emit_reply_piece(std::string_view conversation_id, std::string_view text);

    // Sends the conversation's reply streamed so far as "chat-stream-resume"
    // {conversation_id, content}; false (and nothing sent) when none is streaming.
    bool resend_live_reply(std::string_view conversation_id);
    // Keeps the conversation's reply pieces from now on, starting from no text (a chat turn
    // began), until its "chat-stream-done" or end_live_reply (the turn ended, however it ended).
    void begin_live_reply(std::string_view conversation_id);
    void end_live_reply(std::string_view conversation_id);

    static constexpr std::string_view LIVE_REPLY_EVENT = "chat-stream-resume";

private:
    void deliver(const Event& event);
    // Keeps a reply piece (or drops the text at the reply's end) and delivers its event in
    // one step with respect to resend_live_reply.
    void deliver_reply_event(const Event& event, std::string_view conversation_id, std::string_view piece, bool ended);

    struct Listeners {
        std::unordered_map<std::uint64_t, std::shared_ptr<Listener>> by_id;
        // The same listeners, made again on each change: an event takes this list under the
        // lock without copying it.
        std::shared_ptr<const std::vector<std::shared_ptr<Listener>>> current = std::make_shared<std::vector<std::shared_ptr<Listener>>>();
        std::uint64_t next_id = 1;
        void changed();
    };
    Locked<Listeners> m_listeners;
    // Held while a reply event is delivered; taken before m_listeners.
    Locked<std::map<std::string, std::string, std::less<>>> m_live_replies;
};

}  // namespace qir::shell
