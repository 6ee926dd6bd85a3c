#include "voice/kokoro.hpp"

#include "shell/app.hpp"

namespace qir::kokoro {

std::shared_ptr<KokoroState> kokoro_state(shell::App& app) { return app.state().try_get<KokoroState>(); }

}  // namespace qir::kokoro
