#include "voice/profile_folder.hpp"

#include "shell/app.hpp"

#include <system_error>

namespace qir::voice_profile {

namespace fs = std::filesystem;

fs::path profile_path(shell::App& app) {
    const auto& data = app.paths().data_dir;
    return data.empty() ? fs::path("voice-profile") : data / "voice-profile";
}

fs::path profile_dir(shell::App& app) {
    fs::path dir = profile_path(app);
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

}  // namespace qir::voice_profile
