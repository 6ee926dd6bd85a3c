#pragma once
// The start-up step of speaker identification: the enrolled embedding and the extractor of
// the first speaker model found. The speech library is opened only when a model is found, so
// a computer without either still starts, only without speaker checks.
#include "voice/speaker_id.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qir::app {

inline constexpr const char* SPEAKER_MODEL_FILE = "speaker-embedding.onnx";

// The first existing model file of: <resources>/models, <resources>, <source tree>/models,
// <data folder>/models. Nothing unless both the resource folder and the data folder are known.
std::optional<std::filesystem::path> find_speaker_model(const std::optional<std::filesystem::path>& resources,
                                                        const std::optional<std::filesystem::path>& dev_source,
                                                        const std::filesystem::path& data_dir);

// The speaker-identification state of this run: the enrolled embedding of
// "<data folder>/voice-profile/voiceprint.bin" (none without a data folder) and the extractor
// for the model find_speaker_model finds. Either may be missing, which is logged; never fails.
std::shared_ptr<speaker_id::SpeakerIdState> load_speaker_state(const std::filesystem::path& data_dir);

}  // namespace qir::app
