#pragma once
// On-device transcription of captured speech with an offline Whisper model run through the
// speech library (voice/sherpa_api). A capture source appends 16 kHz mono samples while the
// capture flag is set; a transcription takes them all and makes a recognizer for that one call.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::stt {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr const char* NO_AUDIO = "No audio captured";
inline constexpr const char* NO_MODEL = "Whisper model files not found — download speech models from Settings → Voice.";
inline constexpr const char* NO_RECOGNIZER = "Failed to create Whisper offline recognizer";
inline constexpr const char* NO_STREAM = "Failed to create offline stream";

// Registered off, with an empty buffer.
struct SttState {
    std::atomic<bool> capturing{false};
    Locked<std::vector<float>> samples;  // 16 kHz mono
};

// Absent before the start-up step registered it.
std::shared_ptr<SttState> stt_state(shell::App& app);

// The first folder holding "tokens.txt" and "encoder.int8.onnx" of: <executable's
// folder>/models/whisper, <data folder>/models/whisper; a failure naming the reason otherwise.
Result<std::filesystem::path> find_whisper_dir(const std::filesystem::path& executable_dir, const std::filesystem::path& data_dir);

// Ends any capture and transcribes the buffered samples (leaving the buffer empty, whatever
// the outcome): the text trimmed of white space, possibly empty. Blocks for the whole
// recognition.
Result<std::string> transcribe_whisper(shell::App& app, SttState& state);

}  // namespace qir::stt
