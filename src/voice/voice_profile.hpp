#pragma once
// The user's voice profile: enrollment samples recorded from the default microphone, the
// voiceprint built from them and its metadata, kept in the folder "voice-profile" of the
// application data folder:
//   samples/sample_<milliseconds>.wav   16-bit mono PCM at the microphone's own rate
//   voiceprint.json                     {created_at, method, sample_count, version}
//   voiceprint.bin, voiceprint_anchor.bin, last_audio.raw   (speaker_id)
// What the recordings and the voiceprint build announce goes out as "voice-profile-event".
#include "core/locked.hpp"
#include "core/result.hpp"
#include "voice/audio_device.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class AppLife;
class Args;
}  // namespace qir::shell

namespace qir::voice_profile {

inline constexpr const char* EVENT = "voice-profile-event";
inline constexpr std::size_t MIN_SAMPLES = 5;
inline constexpr int VOICEPRINT_VERSION = 4;
inline constexpr const char* VOICEPRINT_METHOD = "neural_embedding_vad";
// Longer recordings are refused: the whole recording is held in memory as it is made.
inline constexpr double MAX_RECORDING_SECS = 60.0;

inline constexpr const char* ALREADY_RECORDING = "Already recording";
inline constexpr const char* TOO_LONG = "A voice sample can be at most 60 seconds long.";
inline constexpr const char* SAMPLE_NOT_FOUND = "Sample not found";
inline constexpr const char* NO_MICROPHONE = "No microphone found";
inline constexpr const char* NOTHING_CAPTURED = "No audio captured — check microphone permissions";

// The recording in progress: each accepted recording gets a token of its own, and a finishing
// recording clears the flag only while it still holds it, so a recording that was stopped
// cannot clear the flag of a newer one.
struct Recording {
    std::optional<std::uint64_t> token;  // set while a recording runs
    std::uint64_t issued = 0;
};
// Registered not recording.
struct VoiceProfileState : Locked<Recording> {};

// Absent before the start-up step registered it.
std::shared_ptr<VoiceProfileState> voice_profile_state(shell::App& app);

// Takes the flag: the new recording's token, or nothing while one runs.
std::optional<std::uint64_t> begin_recording(VoiceProfileState& state);
// Clears the flag if `token` still holds it.
void end_recording(VoiceProfileState& state, std::uint64_t token);
// Clears the flag whoever holds it (the stop command; the capture itself goes on).
void clear_recording(VoiceProfileState& state);

// One enrollment sample as listed and announced.
struct VoiceSample {
    std::string id;        // the file name without ".wav"
    std::string filename;  // id + ".wav"
    double duration_secs = 5.0;
    std::string created_at;  // RFC 3339 UTC; empty when unknown
};
// {id, filename, duration_secs, created_at}
nlohmann::ordered_json sample_json(const VoiceSample& sample);

// profile_dir/"samples", created the same way.
std::filesystem::path samples_dir(shell::App& app);
// profile_dir/"voiceprint.json" (the folder is created, not the file).
std::filesystem::path voiceprint_meta_path(shell::App& app);
// The sample file an id names: only an id that is one plain entry name inside "samples" (not
// empty, ".", "..", nor holding "/" or NUL) names one.
std::optional<std::filesystem::path> sample_path(shell::App& app, std::string_view id);

// Every entry "<name>.wav" of the samples folder, oldest first by birth time (entries without
// one first), each listed as 5 seconds long. Never fails.
std::vector<VoiceSample> list_samples(shell::App& app);

// Records `duration` seconds from the default microphone, averaged to mono, into `path`.
Result<void> capture_to_wav(audio_device::Devices& devices, const std::filesystem::path& path, double duration);
// Plays a WAV file on the default sink and returns once it has been heard.
Result<void> play_wav(audio_device::Devices& devices, const std::filesystem::path& path);
// The body of one accepted recording: captures, clears its own flag, then announces the sample
// or the failure. It runs past the call that accepted it, so it touches the App only under
// holds of `life` (see shell::AppLife).
void recording_task(shell::App& app, shell::AppLife& life, const std::filesystem::path& path, const std::string& name, double duration,
                    std::uint64_t token);

// Tasks.
Result<nlohmann::ordered_json> voice_list_samples(shell::App& app, const shell::Args& args);
Result<nlohmann::json> voice_delete_sample(shell::App& app, const shell::Args& args);           // sampleId
Result<nlohmann::ordered_json> voice_get_status(shell::App& app, const shell::Args& args);
Result<nlohmann::json> voice_create_voiceprint(shell::App& app, const shell::Args& args);
Result<nlohmann::json> voice_clear_profile(shell::App& app, const shell::Args& args);
Result<nlohmann::json> voice_record_sample(shell::App& app, const shell::Args& args);           // duration
Result<nlohmann::json> voice_stop_recording(shell::App& app, const shell::Args& args);
Result<nlohmann::json> voice_play_sample(shell::App& app, const shell::Args& args);             // sampleId

}  // namespace qir::voice_profile
