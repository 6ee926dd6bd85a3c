#pragma once
// The user's voice profile: enrollment samples and the voiceprint, kept in the folder
// "voice-profile" of the application data folder.
#include "core/locked.hpp"

#include <filesystem>
#include <memory>
#include <stop_token>

namespace qir::shell {
class App;
}

namespace qir::voice_profile {

// The sample recording in progress, if any.
struct SampleRecording {
    bool recording = false;
    std::stop_source stop;  // asks the current sample recording to end early
};
// Registered not recording.
struct VoiceProfileState : Locked<SampleRecording> {};

// Absent before the start-up step registered it.
std::shared_ptr<VoiceProfileState> voice_profile_state(shell::App& app);

// The voice-profile folder, created with its missing parents each time it is resolved;
// the relative "voice-profile" when the data folder is unknown. A folder that cannot be
// created is still answered: the caller's own file access reports the problem.
std::filesystem::path profile_dir(shell::App& app);

}  // namespace qir::voice_profile
