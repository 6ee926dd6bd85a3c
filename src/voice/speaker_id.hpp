#pragma once
// Speaker identification: the enrolled neural voiceprint and the extractor that turns
// speech into an embedding, used to check that a voice command comes from the enrolled user.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::speaker_id {

// A speaker-embedding model loaded for this run.
class EmbeddingExtractor {
public:
    virtual ~EmbeddingExtractor() = default;
    virtual std::int32_t dim() const = 0;
    // The embedding of 16 kHz mono samples; a failure when the audio is unusable.
    virtual Result<std::vector<float>> embed(std::span<const float> samples) = 0;
};

inline constexpr float DEFAULT_THRESHOLD = 0.65f;

struct SpeakerId {
    std::shared_ptr<EmbeddingExtractor> extractor;  // none without a model
    std::optional<std::int32_t> dim;
    std::optional<std::vector<float>> enrolled;
    float threshold = DEFAULT_THRESHOLD;
    std::optional<rt::SteadyTime> last_verified;
};

struct SpeakerIdState : Locked<SpeakerId> {
    SpeakerIdState(std::shared_ptr<EmbeddingExtractor> extractor, std::optional<std::vector<float>> enrolled)
        : Locked(SpeakerId{.extractor = extractor,
                           .dim = extractor ? std::optional<std::int32_t>(extractor->dim()) : std::nullopt,
                           .enrolled = std::move(enrolled),
                           .threshold = DEFAULT_THRESHOLD,
                           .last_verified = std::nullopt}) {}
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

// Builds the neural voiceprint from the voice-profile samples and writes it.
Result<void> create_neural_voiceprint(shell::App& app);

}  // namespace qir::speaker_id
