#include "voice/voice_auth.hpp"

#include "shell/app.hpp"

namespace qir::voice_auth {

std::shared_ptr<VoiceAuthState> voice_auth_state(shell::App& app) { return app.state().try_get<VoiceAuthState>(); }

}  // namespace qir::voice_auth
