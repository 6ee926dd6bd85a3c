#include "app/speaker_model.hpp"

#include "core/log.hpp"
#include "core/util.hpp"
#include "shell/resources.hpp"

#include <fmt/core.h>

namespace qir::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::speaker_id";
constexpr const char* ENROLLED_LOG = "Loaded enrolled voice embedding ({} dims)";
constexpr const char* MODEL_FAILED_LOG = "Failed to load speaker embedding model: {}";
constexpr const char* EXTRACTOR_LOADED_LOG = "Speaker embedding extractor loaded (dim={})";

}  // namespace

std::optional<fs::path> find_speaker_model(const std::optional<fs::path>& resources, const std::optional<fs::path>& dev_source,
                                           const fs::path& data_dir) {
    if (!resources || data_dir.empty()) return std::nullopt;
    std::vector<fs::path> candidates{*resources / "models" / SPEAKER_MODEL_FILE, *resources / SPEAKER_MODEL_FILE};
    if (dev_source) candidates.push_back(*dev_source / "models" / SPEAKER_MODEL_FILE);
    candidates.push_back(data_dir / "models" / SPEAKER_MODEL_FILE);
    for (const auto& candidate : candidates)
        if (util::path_exists(candidate)) return candidate;
    return std::nullopt;
}

std::shared_ptr<speaker_id::SpeakerIdState> load_speaker_state(const fs::path& data_dir) {
    std::optional<std::vector<float>> enrolled;
    if (!data_dir.empty()) {
        enrolled = speaker_id::read_floats(data_dir / "voice-profile" / speaker_id::VOICEPRINT_FILE);
        if (enrolled) log::info(LOG, ENROLLED_LOG, enrolled->size());
    }
    std::shared_ptr<speaker_id::EmbeddingExtractor> extractor;
    if (auto model = find_speaker_model(shell::resource_dir(), shell::dev_source_dir(), data_dir)) {
        if (!util::path_exists(*model)) {
            log::warn(LOG, MODEL_FAILED_LOG, fmt::format("model not found at {}", model->string()));
        } else if (auto loaded = speaker_id::load_extractor(*model); !loaded) {
            log::warn(LOG, MODEL_FAILED_LOG, loaded.error());
        } else {
            extractor = std::move(*loaded);
            log::info(LOG, EXTRACTOR_LOADED_LOG, extractor->dim());
        }
    }
    return std::make_shared<speaker_id::SpeakerIdState>(std::move(extractor), std::move(enrolled));
}

}  // namespace qir::app
