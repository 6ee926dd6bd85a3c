#pragma once
// On-device transcription of captured speech with an offline Whisper model run through the
// speech library (voice/sherpa_api). The capture source records the default microphone at
// 16 kHz mono (the sound server converts) and appends to the buffer while the capture flag is
// set; a transcription takes the samples and makes a recognizer for that one call.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::stt {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr const char* NO_AUDIO = "No audio captured";
inline constexpr const char* NO_MODEL = "Whisper model files not found — download speech models from Settings → Voice.";
inline constexpr const char* NO_RECOGNIZER = "Failed to create Whisper offline recognizer";
inline constexpr const char* NO_STREAM = "Failed to create offline stream";

// A capture ends on its own after 30 seconds of audio: the voice store starts one at every wake
// and never stops it. It also ends CAPTURE_TIME_LIMIT after it began on the process clock,
// however much audio came: a microphone that stops delivering does not keep it open.
inline constexpr std::size_t CAPTURE_LIMIT = 480000;
inline constexpr std::chrono::seconds CAPTURE_TIME_LIMIT{35};

class CaptureSource;

// Registered off, with an empty buffer.
struct SttState {
    std::atomic<bool> capturing{false};
    Locked<std::vector<float>> samples;  // 16 kHz mono
    Locked<std::shared_ptr<CaptureSource>> capture;  // the capture running or ending, if any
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

// Ends any capture, empties the buffer, sets the flag and records the default microphone into
// it until stop_capture, a transcription (which clears the flag), CAPTURE_LIMIT samples or
// CAPTURE_TIME_LIMIT.
Result<void> start_capture(shell::App& app, const std::shared_ptr<SttState>& state);
// Ends the capture and waits until its stream is closed and its newest five seconds are written
// to the voice profile's "last_audio.raw" (the audio the speaker check then reads), or the file
// is removed when it captured nothing. Nothing when no capture runs.
void stop_capture(SttState& state);

// Inline, no arguments: null, or why the microphone could not be opened.
Result<nlohmann::json> speech_start_capture(shell::App& app, const shell::Args& args);
// Inline, no arguments: null.
Result<nlohmann::json> speech_stop_capture(shell::App& app, const shell::Args& args);

}  // namespace qir::stt
