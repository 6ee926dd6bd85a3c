#pragma once
// Cloud speech through the ElevenLabs API: a text spoken with a chosen voice (the MP3 kept in
// the speech cache "tts-cache" and played on the default sink before the command answers),
// and a cloned voice made from the voice profile's samples. The user's key lives in the vault;
// a call may carry one of its own.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::tts {

inline constexpr const char* EVENT = "tts-event";
// The vault entry of the user's ElevenLabs key.
inline constexpr const char* KEY_ENTRY = "elevenlabs.api_key";
inline constexpr const char* NO_KEY = "No ElevenLabs API key is saved. Add yours in Settings → Voice, then try again.";

// Tests register the address of a stand-in here; otherwise the build's (speech_service.hpp).
struct ServiceAddress {
    std::string base;  // without a trailing "/"
};
std::string service_base(shell::App& app);

// The key a call carries when it is not empty, else the vault's; none without either.
std::optional<std::string> api_key(const std::optional<std::string>& given);

// Synthesises `text` with `voice_id`, keeps the MP3 as "tts-cache/tts_<milliseconds>.mp3" and
// plays it; the file's path.
Result<std::string> speak(shell::App& app, const std::string& text, const std::string& key, const std::string& voice_id);

struct ClonedVoice {
    std::string voice_id;
    std::string name;
};
// Uploads every sample of the voice profile as a new voice named `voice_name`.
Result<ClonedVoice> clone_voice(shell::App& app, const std::string& key, const std::string& voice_name);

// Task: text, voiceId, apiKey (optional): the MP3 file's path once it has been played.
Result<nlohmann::json> tts_speak(shell::App& app, const shell::Args& args);
// Task: voiceName, apiKey (optional): {voice_id, name}.
Result<nlohmann::ordered_json> tts_clone_voice(shell::App& app, const shell::Args& args);

}  // namespace qir::tts
