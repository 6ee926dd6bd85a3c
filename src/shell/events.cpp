#include "shell/events.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace qir::shell {

std::uint64_t EventHub::listen(Listener listener) {
    auto listeners = m_listeners.lock();
    auto id = listeners->next_id++;
    listeners->by_id.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void EventHub::unlisten(std::uint64_t id) {
    m_listeners.lock()->by_id.erase(id);
}

void EventHub::emit(std::string name, const nlohmann::json& payload) {
    emit_raw(Event{std::move(name), payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void EventHub::emit_ordered(std::string name, const nlohmann::ordered_json& payload) {
    emit_raw(Event{std::move(name), payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

void EventHub::emit_raw(Event event) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        auto held = m_listeners.lock();
        listeners.reserve(held->by_id.size());
        for (auto& [id, listener] : held->by_id) listeners.push_back(listener);
    }
    // Delivered outside the lock so a listener may unlisten itself.
    for (auto& listener : listeners) (*listener)(event);
}

}  // namespace qir::shell
