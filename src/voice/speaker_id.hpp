#pragma once
// Speaker verification: is the voice of the last seconds of microphone audio the enrolled
// owner's? Speech is turned into an embedding by a neural speaker model (the speech library's
// extractor) and compared by cosine similarity with the owner's voiceprint, the average
// embedding of the enrollment samples. Passing live checks nudge the voiceprint toward the
// current voice, never far from the voiceprint as enrolled (the anchor).
//
// Files in the voice-profile folder: "voiceprint.bin" and "voiceprint_anchor.bin" (32-bit
// little-endian floats, nothing else), and the live audio "last_audio.raw" (16 kHz mono floats).
#include "core/locked.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"
#include "voice/wav.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::speaker_id {

// A speaker-embedding model loaded for this run.
class EmbeddingExtractor {
public:
    virtual ~EmbeddingExtractor() = default;
    virtual std::int32_t dim() const = 0;
    // The embedding of mono samples at `sample_rate`: exactly dim() values, or why not.
    virtual Result<std::vector<float>> embed(std::span<const float> samples, std::int32_t sample_rate) = 0;
};

inline constexpr float THRESHOLD = 0.65f;        // verification, the wake gate, and adaptation's lower bound
inline constexpr float CONTINUOUS_BAR = 0.58f;   // the gate that keeps a spoken conversation going
inline constexpr float ADAPT_CEILING = 0.995f;   // no adaptation above it
inline constexpr float OLD_WEIGHT = 0.92f, LIVE_WEIGHT = 0.08f;
inline constexpr float ANCHOR_FLOOR = 0.55f;     // adaptation refused below it
inline constexpr float NORM_GUARD = 1e-10f;
inline constexpr std::uint32_t LIVE_RATE = 16000;
inline constexpr std::size_t LIVE_MIN_SPEECH = 8000;  // half a second

inline constexpr const char* VOICEPRINT_FILE = "voiceprint.bin";
inline constexpr const char* ANCHOR_FILE = "voiceprint_anchor.bin";

inline constexpr const char* NO_MODEL = "Speaker embedding model not loaded";
inline constexpr const char* NO_VALID_SAMPLES = "No valid voice samples found for embedding";
inline constexpr const char* INVALID_AUDIO = "Invalid audio buffer";
inline constexpr const char* NOT_ENROLLED = "No voice profile enrolled";
inline constexpr const char* EMBEDDING_CREATED = "Neural voiceprint embedding created";

// One per process. The three parts have locks of their own; the extractor's is taken before the
// voiceprint's, never after it, and last_verified's alone.
struct SpeakerIdState {
    SpeakerIdState(std::shared_ptr<EmbeddingExtractor> model, std::optional<std::vector<float>> enrolled)
        : extractor(std::move(model)), voiceprint(std::move(enrolled)) {}

    // Held for every embedding: one model run at a time.
    Locked<std::shared_ptr<EmbeddingExtractor>> extractor;  // none without a model
    Locked<std::optional<std::vector<float>>> voiceprint;   // none until enrollment
    Locked<std::optional<rt::SteadyTime>> last_verified;    // the last passing live check
    const float threshold = THRESHOLD;
};

// Absent before the start-up step registered it.
std::shared_ptr<SpeakerIdState> speaker_id_state(shell::App& app);

// The metadata_props of an ONNX model file, read without loading the model.
Result<std::map<std::string, std::string>> onnx_metadata(const std::filesystem::path& model);

// The extractor for `model` through the speech library (2 threads, debug off, the "cpu"
// provider). A model is handed to the library only when its metadata names the framework
// ("wespeaker" or "3d-speaker"), "output_dim", "sample_rate", "normalize_samples" and
// "language": the library accepts one without them and then crashes on its first use.
// Fails naming the reason; never ends the process.
Result<std::shared_ptr<EmbeddingExtractor>> load_extractor(const std::filesystem::path& model);

// ---- the arithmetic ----

// The samples of the frames of 30 ms that an energy gate finds voiced, widened by a frame on
// each side and with gaps of up to three frames closed; signals shorter than four frames (or
// rates under 1 kHz) whole.
std::vector<float> speech_segments(std::span<const float> samples, std::uint32_t sample_rate);
// 0 for lengths that differ or are 0, and for vectors without length.
float cosine_similarity(std::span<const float> a, std::span<const float> b);
// The floats of a voiceprint file; nothing for a missing or unreadable file, or one whose
// length is not a non-zero multiple of 4.
std::optional<std::vector<float>> read_floats(const std::filesystem::path& file);

// Writes `values` as 32-bit little-endian floats, replacing the file whole (0600): a full disk
// leaves the previous content, never an empty voiceprint that would read as "nobody enrolled".
Result<void> write_floats(const std::filesystem::path& file, std::span<const float> values);

// An enrollment sample: its first channel and its rate (wav::read_first_channel).
Result<wav::FirstChannel> read_wav(const std::filesystem::path& path);

// ---- the checks ----

struct LiveEmbedding {
    enum class Kind { Embedded, NoVoiceprint, NoDecision, ModelNotLoaded, Failed };
    Kind kind = Kind::NoDecision;
    std::vector<float> embedding;  // Embedded
    float similarity = 0.0f;       // Embedded
    std::string message;           // Failed
};
// Asks the speech library for its snapshot of the last seconds, reads "last_audio.raw", trims
// it and embeds it.
LiveEmbedding embed_last_audio(shell::App& app);

struct Verdict {
    bool verified = false;
    float similarity = 0.0f;
};
// With nobody enrolled the check passes (1.0); too little speech or no model fails it (0.0).
// A pass stamps last_verified and adapts the voiceprint.
Result<Verdict> verify_speaker(shell::App& app);
// The same for a spoken confirmation, which nobody enrolled cannot pass: NOT_ENROLLED.
Result<Verdict> verify_enrolled_speaker(shell::App& app);
// Nudges the voiceprint toward `live`; failures are logged and change nothing.
void adapt_voiceprint(shell::App& app, std::span<const float> live, float similarity);

// Builds the voiceprint from every sample of the voice profile and writes both files.
Result<void> create_neural_voiceprint(shell::App& app);

// Tasks, no arguments.
Result<nlohmann::json> verify_speaker_now(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> verify_speaker_continuous(shell::App& app, const shell::Args& args);
Result<nlohmann::json> create_neural_embedding(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> speaker_id_status(shell::App& app, const shell::Args& args);

}  // namespace qir::speaker_id
