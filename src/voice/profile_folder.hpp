#pragma once
// The folder of the voice profile ("voice-profile" in the data folder), where the samples,
// the voiceprint and the speech library's audio snapshot are kept. Below the modules that
// keep their files there.
#include <filesystem>

namespace qir::shell {
class App;
}

namespace qir::voice_profile {

// The voice-profile folder, created with its missing parents each time it is resolved;
// the relative "voice-profile" when the data folder is unknown. A folder that cannot be
// created is still answered: the caller's own file access reports the problem.
std::filesystem::path profile_dir(shell::App& app);
// The same folder's path, nothing created.
std::filesystem::path profile_path(shell::App& app);

}  // namespace qir::voice_profile
