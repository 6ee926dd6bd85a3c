#include "voice/speaker_id.hpp"

#include "shell/app.hpp"

namespace qir::speaker_id {

std::shared_ptr<SpeakerIdState> speaker_id_state(shell::App& app) { return app.state().try_get<SpeakerIdState>(); }

Result<void> create_neural_voiceprint(shell::App&) { return fail("Creating the neural voiceprint is not available yet."); }

}  // namespace qir::speaker_id
