#include "workflows/composer.hpp"

#include "shell/app.hpp"

namespace qir::composer {

std::shared_ptr<ComposerState> composer_state(shell::App& app) { return app.state().try_get<ComposerState>(); }

bool is_recording(ComposerState& state) { return *state.recording.lock(); }

}  // namespace qir::composer
