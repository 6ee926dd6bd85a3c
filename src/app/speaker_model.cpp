#include "app/speaker_model.hpp"

#include "core/log.hpp"
#include "core/util.hpp"
#include "shell/resources.hpp"

#include <fmt/core.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <mutex>

namespace qir::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::speaker_id";
constexpr const char* ENROLLED_LOG = "Loaded enrolled voice embedding ({} dims)";
constexpr const char* MODEL_FAILED_LOG = "Failed to load speaker embedding model: {}";
constexpr const char* EXTRACTOR_LOADED_LOG = "Speaker embedding extractor loaded (dim={})";


// The parts of the sherpa-onnx C API that the extractor uses; the handles stay opaque.
struct SherpaConfig {
    const char* model;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};
struct SherpaApi {
    const void* (*create)(const SherpaConfig*);
    void (*destroy)(const void*);
    std::int32_t (*dim)(const void*);
    const void* (*create_stream)(const void*);
    void (*accept_waveform)(const void*, std::int32_t, const float*, std::int32_t);
    void (*input_finished)(const void*);
    std::int32_t (*is_ready)(const void*, const void*);
    const float* (*compute)(const void*, const void*);
    void (*destroy_embedding)(const float*);
    void (*destroy_stream)(const void*);
};

template <class F>
bool bind(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    return slot != nullptr;
}

// Loaded once per process and never unloaded: extractors keep pointers into it.
Result<const SherpaApi*> sherpa_api() {
    static std::once_flag once;
    static SherpaApi api{};
    static std::string error;
    std::call_once(once, [] {
        void* library = ::dlopen(SHERPA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            error = fmt::format("the speech library {} could not be loaded: {}", SHERPA_LIBRARY, why ? why : "unknown reason");
            return;
        }
        bool complete = bind(library, "SherpaOnnxCreateSpeakerEmbeddingExtractor", api.create) &&
                        bind(library, "SherpaOnnxDestroySpeakerEmbeddingExtractor", api.destroy) &&
                        bind(library, "SherpaOnnxSpeakerEmbeddingExtractorDim", api.dim) &&
                        bind(library, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api.create_stream) &&
                        bind(library, "SherpaOnnxOnlineStreamAcceptWaveform", api.accept_waveform) &&
                        bind(library, "SherpaOnnxOnlineStreamInputFinished", api.input_finished) &&
                        bind(library, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", api.is_ready) &&
                        bind(library, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api.compute) &&
                        bind(library, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api.destroy_embedding) &&
                        bind(library, "SherpaOnnxDestroyOnlineStream", api.destroy_stream);
        if (!complete) error = fmt::format("the speech library {} lacks the speaker-embedding functions", SHERPA_LIBRARY);
    });
    if (!error.empty()) return fail(error);
    return &api;
}

constexpr std::int32_t SAMPLE_RATE = 16000;

class SherpaExtractor final : public speaker_id::EmbeddingExtractor {
public:
    SherpaExtractor(const SherpaApi* api, const void* handle) : m_api(api), m_handle(handle), m_dim(api->dim(handle)) {}
    ~SherpaExtractor() override { m_api->destroy(m_handle); }
    SherpaExtractor(const SherpaExtractor&) = delete;
    SherpaExtractor& operator=(const SherpaExtractor&) = delete;

    std::int32_t dim() const override { return m_dim; }

    Result<std::vector<float>> embed(std::span<const float> samples) override {
        if (samples.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The recording is too long for a voiceprint.");
        std::lock_guard guard(m_lock);
        const void* stream = m_api->create_stream(m_handle);
        if (!stream) return fail("The speaker model could not start an audio stream.");
        m_api->accept_waveform(stream, SAMPLE_RATE, samples.data(), static_cast<std::int32_t>(samples.size()));
        m_api->input_finished(stream);
        Result<std::vector<float>> outcome = fail("Not enough speech to recognise the speaker.");
        if (m_api->is_ready(m_handle, stream)) {
            if (const float* values = m_api->compute(m_handle, stream)) {
                outcome = std::vector<float>(values, values + m_dim);
                m_api->destroy_embedding(values);
            } else {
                outcome = fail("The speaker model produced no embedding.");
            }
        }
        m_api->destroy_stream(stream);
        return outcome;
    }

private:
    const SherpaApi* m_api;
    const void* m_handle;
    std::int32_t m_dim;
    std::mutex m_lock;  // one computation at a time per extractor
};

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

Result<std::shared_ptr<speaker_id::EmbeddingExtractor>> load_speaker_extractor(const fs::path& model) {
    const SherpaApi* api = TRY(sherpa_api());
    std::string path = model.string();
    SherpaConfig config{path.c_str(), 2, 0, "cpu"};
    const void* handle = api->create(&config);
    if (!handle) return fail(fmt::format("the speaker model {} could not be loaded", path));
    auto extractor = std::make_shared<SherpaExtractor>(api, handle);
    if (extractor->dim() <= 0) return fail(fmt::format("the speaker model {} reports no embedding size", path));
    return std::shared_ptr<speaker_id::EmbeddingExtractor>(std::move(extractor));
}

std::optional<std::vector<float>> read_enrolled_embedding(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty() || bytes.size() % 4 != 0) return std::nullopt;
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t word = 0;
        for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]);
        values[i] = std::bit_cast<float>(word);
    }
    return values;
}

std::shared_ptr<speaker_id::SpeakerIdState> load_speaker_state(const fs::path& data_dir) {
    std::optional<std::vector<float>> enrolled;
    if (!data_dir.empty()) {
        enrolled = read_enrolled_embedding(data_dir / "voice-profile" / "voiceprint.bin");
        if (enrolled) log::info(LOG, ENROLLED_LOG, enrolled->size());
    }
    std::shared_ptr<speaker_id::EmbeddingExtractor> extractor;
    if (auto model = find_speaker_model(shell::resource_dir(), shell::dev_source_dir(), data_dir)) {
        if (!util::path_exists(*model)) {
            log::warn(LOG, MODEL_FAILED_LOG, fmt::format("model not found at {}", model->string()));
        } else if (auto loaded = load_speaker_extractor(*model); !loaded) {
            log::warn(LOG, MODEL_FAILED_LOG, loaded.error());
        } else {
            extractor = std::move(*loaded);
            log::info(LOG, EXTRACTOR_LOADED_LOG, extractor->dim());
        }
    }
    return std::make_shared<speaker_id::SpeakerIdState>(std::move(extractor), std::move(enrolled));
}

}  // namespace qir::app
