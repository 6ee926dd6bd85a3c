#pragma once
// Live speech input: starts the speech library ("libqir_speech.so", beside the executable,
// opened when voice is first turned on) and turns what it reports into the interface event
// "native-speech" {type, text}: "interim" and "final" transcripts, "status" ("listening",
// "stopped") and "error" with the library's message.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <filesystem>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::macos_speech {

inline constexpr const char* SHIM_FILE = "libqir_speech.so";
inline constexpr const char* START_FAILED = "Failed to start the speech engine";

// A start was accepted and no stop asked for since (not: the microphone is live).
extern std::atomic<bool> NATIVE_ACTIVE;

// Registers the callbacks, the snapshot path ("voice-profile/last_audio.raw" of the data
// folder, created as needed) and starts the library. Fails with the folder's error, the NUL
// text or START_FAILED (after an "error" event with the reason).
Result<void> start(shell::App& app);
// Clears NATIVE_ACTIVE and asks the library to stop; "stopped" follows as an event.
void stop();
// With a start accepted: recycles the recognition while the microphone stays live; else a start.
Result<void> restart(shell::App& app);
// {"available", "stt", "voice_profile", "reason"}: the same on every computer.
nlohmann::ordered_json capabilities();

// Writes the library's last seconds of audio to the snapshot path now (nothing before the
// library was opened or while its ring is empty).
void snapshot_ring();
// The snapshot's file name in the voice-profile folder.
inline constexpr const char* LIVE_AUDIO_FILE = "last_audio.raw";
// Removes "last_audio.raw" of the voice profile (without creating the folder), so that no check
// reads audio left from earlier listening.
void remove_live_audio(shell::App& app);

// Opens the library at `path` instead of beside the executable; only before the first start.
void use_library(std::filesystem::path path);

// Task, no arguments: null, or the start's failure.
Result<nlohmann::json> speech_start(shell::App& app, const shell::Args& args);
// Task, no arguments: null.
Result<nlohmann::json> speech_stop(shell::App& app, const shell::Args& args);
// Task, no arguments: null, or the start's failure.
Result<nlohmann::json> speech_restart(shell::App& app, const shell::Args& args);
// Inline, no arguments: the capabilities record.
Result<nlohmann::ordered_json> get_speech_capabilities(shell::App& app, const shell::Args& args);
// Inline, no arguments: "" (nothing records for it yet).
Result<nlohmann::json> speech_transcribe_capture(shell::App& app, const shell::Args& args);

}  // namespace qir::macos_speech
