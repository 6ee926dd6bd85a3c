#pragma once
// Named events pushed to the interface. Every listener (each open /events stream) gets
// every event; a listener that falls too far behind loses its oldest events.
#include "core/locked.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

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

private:
    struct Listeners {
        std::unordered_map<std::uint64_t, std::shared_ptr<Listener>> by_id;
        std::uint64_t next_id = 1;
    };
    Locked<Listeners> m_listeners;
};

}  // namespace qir::shell
