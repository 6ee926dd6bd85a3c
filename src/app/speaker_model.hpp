#pragma once
// The speaker-embedding extractor behind speaker identification, created at start-up from a
// model file through the sherpa-onnx C API. The library is looked up when the extractor is
// first needed, so a computer without it still starts, only without speaker checks.
#include "core/result.hpp"
#include "voice/speaker_id.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qir::app {

// The shared library that exports the sherpa-onnx C API.
inline constexpr const char* SHERPA_LIBRARY = "libsherpa-onnx-c-api.so";
inline constexpr const char* SPEAKER_MODEL_FILE = "speaker-embedding.onnx";

// The first existing model file of: <resources>/models, <resources>, <source tree>/models,
// <data folder>/models. Nothing unless both the resource folder and the data folder are known.
std::optional<std::filesystem::path> find_speaker_model(const std::optional<std::filesystem::path>& resources,
                                                        const std::optional<std::filesystem::path>& dev_source,
                                                        const std::filesystem::path& data_dir);

// The extractor for `model` (2 threads, debug off, the "cpu" provider); fails naming the
// reason when the library is missing or the model cannot be loaded.
Result<std::shared_ptr<speaker_id::EmbeddingExtractor>> load_speaker_extractor(const std::filesystem::path& model);

// The enrolled embedding in "voiceprint.bin": consecutive 32-bit little-endian floats; nothing
// for a missing or unreadable file, or one whose size is not a non-zero multiple of 4.
std::optional<std::vector<float>> read_enrolled_embedding(const std::filesystem::path& file);

}  // namespace qir::app
