#include "voice/profile_folder.hpp"

#include "shell/app.hpp"

#include <system_error>

namespace qir::voice_profile {

namespace fs = std::filesystem;

fs::path profile_dir(shell::App& app) {
    const auto& data = app.paths().data_dir;
    fs::path dir = data.empty() ? fs::path("voice-profile") : data / "voice-profile";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

}  // namespace qir::voice_profile
