#pragma once
// The registry of managed state objects, one per type. The run function registers with
// manage, where a second registration of a type is a programming error that stops the
// process; the start-up step registers with try_manage, which keeps the first object.
#include "core/locked.hpp"

#include <any>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace qir::shell {

[[noreturn]] void already_managed(const std::type_info& type);
std::string type_name(const std::type_info& type);

class StateRegistry {
public:
    template <class T>
    std::shared_ptr<T> manage(std::shared_ptr<T> state) {
        auto registered = m_registered.lock();
        auto [it, inserted] = registered->states.try_emplace(std::type_index(typeid(T)), state);
        if (!inserted) already_managed(typeid(T));
        registered->order.push_back(type_name(typeid(T)));
        return state;
    }

    // Registers `state` unless its type is present; then the new object is dropped and the
    // registered one is answered.
    template <class T>
    std::shared_ptr<T> try_manage(std::shared_ptr<T> state) {
        auto registered = m_registered.lock();
        auto [it, inserted] = registered->states.try_emplace(std::type_index(typeid(T)), state);
        if (!inserted) return std::any_cast<std::shared_ptr<T>>(it->second);
        registered->order.push_back(type_name(typeid(T)));
        return state;
    }

    // Nothing when the type was never registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        auto registered = m_registered.lock();
        auto it = registered->states.find(std::type_index(typeid(T)));
        if (it == registered->states.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

    // The full type names in the order they were registered, for diagnostics and tests.
    std::vector<std::string> registration_order() const { return m_registered.lock()->order; }

private:
    struct Registered {
        std::unordered_map<std::type_index, std::any> states;
        std::vector<std::string> order;
    };
    mutable Locked<Registered> m_registered;
};

}  // namespace qir::shell
