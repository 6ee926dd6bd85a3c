#pragma once
// On-device speech synthesis (Kokoro).
#include <memory>
#include <mutex>

namespace qir::shell {
class App;
}

namespace qir::kokoro {

// The loaded synthesis engine.
class Engine {
public:
    virtual ~Engine() = default;
};

// Registered without an engine; the first synthesis creates it.
struct KokoroState {
    std::mutex lock;  // guards engine
    std::shared_ptr<Engine> engine;
};

// Absent before the start-up step registered it.
std::shared_ptr<KokoroState> kokoro_state(shell::App& app);

}  // namespace qir::kokoro
