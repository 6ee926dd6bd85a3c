#include "packs/skill_capture.hpp"

#include "shell/app.hpp"

namespace qir::skill_capture {

std::shared_ptr<SkillCaptureState> skill_capture_state(shell::App& app) { return app.state().try_get<SkillCaptureState>(); }

}  // namespace qir::skill_capture
