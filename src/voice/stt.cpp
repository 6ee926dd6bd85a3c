#include "voice/stt.hpp"

#include "shell/app.hpp"

namespace qir::stt {

std::shared_ptr<SttState> stt_state(shell::App& app) { return app.state().try_get<SttState>(); }

}  // namespace qir::stt
