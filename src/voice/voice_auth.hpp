#pragma once
// Spoken confirmation of sensitive actions: the one challenge phrase waiting to be spoken.
#include "core/locked.hpp"
#include "rt/runtime.hpp"

#include <memory>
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

// The challenge waiting to be spoken; registered without one.
struct VoiceAuthState : Locked<std::optional<Challenge>> {};

// Absent before the start-up step registered it.
std::shared_ptr<VoiceAuthState> voice_auth_state(shell::App& app);

}  // namespace qir::voice_auth
