#include "voice/voice_profile.hpp"

#include "shell/app.hpp"

namespace qir::voice_profile {

std::shared_ptr<VoiceProfileState> voice_profile_state(shell::App& app) {
    return app.state().try_get<VoiceProfileState>();
}

std::filesystem::path profile_dir(shell::App& app) {
    const auto& data = app.paths().data_dir;
    std::filesystem::path dir = data.empty() ? std::filesystem::path("voice-profile") : data / "voice-profile";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace qir::voice_profile
