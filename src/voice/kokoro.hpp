#pragma once
// On-device speech synthesis (Kokoro).
#include "core/locked.hpp"

#include <memory>

namespace qir::shell {
class App;
}

namespace qir::kokoro {

// The loaded synthesis engine.
class Engine {
public:
    virtual ~Engine() = default;
};

// The engine; registered without one, the first synthesis creates it.
struct KokoroState : Locked<std::shared_ptr<Engine>> {};

// Absent before the start-up step registered it.
std::shared_ptr<KokoroState> kokoro_state(shell::App& app);

}  // namespace qir::kokoro
