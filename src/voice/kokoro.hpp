#pragma once
// On-device speech synthesis with the Kokoro multi-language model, run through the speech
// library (voice/sherpa_api). The engine is made by the first synthesis that finds the model
// complete and kept for the life of the process.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell
namespace qir::sherpa_api {
struct Tts;
}

namespace qir::kokoro {

inline constexpr const char* MODEL_FOLDER = "kokoro-multi-lang-v1_0";
inline constexpr const char* NOT_DOWNLOADED = "Kokoro model not downloaded. Call download_models first.";
inline constexpr const char* NOT_INITIALIZED = "TTS not initialized";
inline constexpr std::int32_t DEFAULT_SPEAKER = 3;  // af_heart
inline constexpr float DEFAULT_SPEED = 1.0f;

// The engine; registered empty, filled once and never released.
struct KokoroState : Locked<const sherpa_api::Tts*> {
    KokoroState() : Locked(nullptr) {}
};

// Absent before the start-up step registered it.
std::shared_ptr<KokoroState> kokoro_state(shell::App& app);

struct KokoroVoice {
    std::string id;
    std::string name;
    std::int32_t sid;
    std::string gender;
    std::string accent;
};
// The model's 25 voices, in speaker-number order.
std::vector<KokoroVoice> voice_table();

// <resources>/kokoro-multi-lang-v1_0 when it holds "model.onnx", else
// <data folder>/models/kokoro-multi-lang-v1_0 (unchecked).
std::filesystem::path find_model_dir(const std::optional<std::filesystem::path>& resources, const std::filesystem::path& data_dir);
// "model.onnx", "voices.bin" and "tokens.txt" all exist there.
bool model_dir_complete(const std::filesystem::path& folder);

// Float samples as 16-bit little-endian PCM: scaled by 32767, clamped, truncated toward zero,
// NaN as 0.
std::string pcm16(std::span<const float> samples);

struct Speech {
    std::uint32_t sample_rate;
    std::vector<float> samples;
};
// Synthesises `text` with the engine of `state`, making it from `folder` when there is none.
Result<Speech> speak(KokoroState& state, const std::filesystem::path& folder, const std::string& text, std::int32_t speaker,
                     float speed);

// Task; "text", optional "voiceSid" (32-bit integer) and "speed" (number): {sample_rate, samples}.
Result<nlohmann::ordered_json> kokoro_speak(shell::App& app, const shell::Args& args);
// Task, no arguments: the voice table.
Result<nlohmann::ordered_json> kokoro_list_voices(shell::App& app, const shell::Args& args);
// Task, no arguments: {ready, model_dir}.
Result<nlohmann::ordered_json> kokoro_model_status(shell::App& app, const shell::Args& args);

}  // namespace qir::kokoro
