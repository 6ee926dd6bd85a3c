#pragma once
// The registry of managed state objects, one per type. Registering a type twice is a
// programming error that stops the process.
#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace qir::shell {

[[noreturn]] void already_managed(const std::type_info& type);
std::string type_name(const std::type_info& type);

class StateRegistry {
public:
    template <class T>
    std::shared_ptr<T> manage(std::shared_ptr<T> state) {
        std::lock_guard guard(m_lock);
        auto [it, inserted] = m_states.try_emplace(std::type_index(typeid(T)), state);
        if (!inserted) already_managed(typeid(T));
        return state;
    }

    // Nothing when the type was never registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard guard(m_lock);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

private:
    mutable std::mutex m_lock;  // guards m_states
    std::unordered_map<std::type_index, std::any> m_states;
};

}  // namespace qir::shell
