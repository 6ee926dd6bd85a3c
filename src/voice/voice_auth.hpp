#pragma once
// Spoken confirmation of sensitive actions: the one challenge phrase waiting to be spoken.
#include "rt/runtime.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qir::shell {
class App;
}

namespace qir::voice_auth {

struct Challenge {
    std::string id;
    std::string action_id;
    std::string action_type;
    std::string description;
    std::string phrase;  // what the user must say
    rt::WallTime created_at;
};

// Registered without a challenge.
struct VoiceAuthState {
    std::mutex lock;  // guards active
    std::optional<Challenge> active;
};

// Absent before the start-up step registered it.
std::shared_ptr<VoiceAuthState> voice_auth_state(shell::App& app);

}  // namespace qir::voice_auth
