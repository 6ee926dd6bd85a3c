#include "voice/speaker_id.hpp"

#include "shell/app.hpp"
#include "voice/sherpa_api.hpp"

#include <fmt/core.h>

#include <array>
#include <fstream>
#include <optional>
#include <string_view>
#include <iterator>
#include <mutex>

namespace qir::speaker_id {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t SAMPLE_RATE = 16000;
constexpr std::array<const char*, 4> REQUIRED_METADATA{"output_dim", "sample_rate", "normalize_samples", "language"};

// ---- the ONNX file's metadata, read from its protocol-buffer encoding ------------------

struct Reader {
    std::string_view bytes;
    std::size_t at = 0;

    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
            auto byte = static_cast<unsigned char>(bytes[at++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
        return std::nullopt;
    }
    std::optional<std::string_view> field(std::uint64_t& number) {
        auto key = varint();
        if (!key) return std::nullopt;
        number = *key >> 3;
        switch (*key & 7) {
        case 0:
            if (!varint()) return std::nullopt;
            return std::string_view{};
        case 1:
            return take(8);
        case 5:
            return take(4);
        case 2: {
            auto size = varint();
            if (!size) return std::nullopt;
            return take(*size);
        }
        default:
            return std::nullopt;
        }
    }
    std::optional<std::string_view> take(std::uint64_t size) {
        if (size > bytes.size() - at) return std::nullopt;
        auto out = bytes.substr(at, size);
        at += size;
        return out;
    }
    bool done() const { return at >= bytes.size(); }
};

constexpr std::uint64_t MODEL_METADATA_PROPS = 14;  // ModelProto.metadata_props
constexpr std::uint64_t ENTRY_KEY = 1, ENTRY_VALUE = 2;

class SherpaExtractor final : public EmbeddingExtractor {
public:
    SherpaExtractor(const sherpa_api::Api* api, const sherpa_api::Extractor* handle, std::int32_t dim)
        : m_api(api), m_handle(handle), m_dim(dim) {}
    ~SherpaExtractor() override {
        (void)sherpa_api::guarded("Releasing the speaker model", [&] { m_api->destroy_speaker_embedding_extractor(m_handle); });
    }
    SherpaExtractor(const SherpaExtractor&) = delete;
    SherpaExtractor& operator=(const SherpaExtractor&) = delete;

    std::int32_t dim() const override { return m_dim; }

    Result<std::vector<float>> embed(std::span<const float> samples) override {
        if (samples.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The recording is too long for a voiceprint.");
        std::lock_guard guard(m_lock);
        auto computed = sherpa_api::guarded("Computing the speaker embedding", [&]() -> Result<std::vector<float>> {
            const sherpa_api::OnlineStream* stream = m_api->speaker_embedding_extractor_create_stream(m_handle);
            if (!stream) return fail("Failed to create SherpaOnnxOnlineStream");
            m_api->online_stream_accept_waveform(stream, SAMPLE_RATE, samples.data(), static_cast<std::int32_t>(samples.size()));
            m_api->online_stream_input_finished(stream);
            Result<std::vector<float>> outcome = fail("Embedding extractor is not ready");
            if (m_api->speaker_embedding_extractor_is_ready(m_handle, stream)) {
                if (const float* values = m_api->speaker_embedding_extractor_compute_embedding(m_handle, stream)) {
                    outcome = std::vector<float>(values, values + m_dim);
                    m_api->speaker_embedding_extractor_destroy_embedding(values);
                } else {
                    outcome = fail("Failed to compute speaker embedding");
                }
            }
            m_api->destroy_online_stream(stream);
            return outcome;
        });
        if (!computed) return fail(computed.error());
        return std::move(*computed);
    }

private:
    const sherpa_api::Api* m_api;
    const sherpa_api::Extractor* m_handle;
    std::int32_t m_dim;
    std::mutex m_lock;  // one computation at a time per extractor
};

Result<void> check_metadata(const fs::path& model) {
    auto metadata = TRY(onnx_metadata(model));
    auto framework = metadata.find("framework");
    if (framework == metadata.end() || (framework->second != "wespeaker" && framework->second != "3d-speaker"))
        return fail(fmt::format("the speaker model {} is not a wespeaker or 3d-speaker model (its metadata names no such framework)",
                                model.string()));
    for (const char* key : REQUIRED_METADATA)
        if (!metadata.contains(key))
            return fail(fmt::format("the speaker model {} lacks the metadata \"{}\"", model.string(), key));
    return {};
}

}  // namespace

std::shared_ptr<SpeakerIdState> speaker_id_state(shell::App& app) { return app.state().try_get<SpeakerIdState>(); }

Result<void> create_neural_voiceprint(shell::App&) { return fail("Creating the neural voiceprint is not available yet."); }

Result<std::map<std::string, std::string>> onnx_metadata(const fs::path& model) {
    std::ifstream in(model, std::ios::binary);
    if (!in) return fail(fmt::format("model not found at {}", model.string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(fmt::format("the model {} could not be read", model.string()));
    auto malformed = [&] { return fail(fmt::format("the model {} is not an ONNX file", model.string())); };
    std::map<std::string, std::string> metadata;
    Reader file{bytes};
    while (!file.done()) {
        std::uint64_t number = 0;
        auto value = file.field(number);
        if (!value) return malformed();
        if (number != MODEL_METADATA_PROPS) continue;
        Reader entry{*value};
        std::string key, text;
        while (!entry.done()) {
            std::uint64_t member = 0;
            auto part = entry.field(member);
            if (!part) return malformed();
            if (member == ENTRY_KEY) key = *part;
            if (member == ENTRY_VALUE) text = *part;
        }
        metadata[key] = text;
    }
    return metadata;
}

Result<std::shared_ptr<EmbeddingExtractor>> load_extractor(const fs::path& model) {
    const sherpa_api::Api* api = TRY(sherpa_api::api());
    TRY_VOID(check_metadata(model));
    std::string path = model.string();
    auto config = sherpa_api::make_extractor_config();
    config.model = path.c_str();
    config.num_threads = 2;
    config.debug = 0;
    config.provider = "cpu";
    const sherpa_api::Extractor* handle =
        TRY(sherpa_api::guarded("Loading the speaker model", [&] { return api->create_speaker_embedding_extractor(&config); }));
    if (!handle) return fail(fmt::format("the speaker model {} could not be loaded", path));
    auto dim = sherpa_api::guarded("Loading the speaker model", [&] { return api->speaker_embedding_extractor_dim(handle); });
    auto extractor = std::make_shared<SherpaExtractor>(api, handle, dim.value_or(0));
    if (!dim) return fail(dim.error());
    if (*dim <= 0) return fail(fmt::format("the speaker model {} reports no embedding size", path));
    return std::shared_ptr<EmbeddingExtractor>(std::move(extractor));
}

}  // namespace qir::speaker_id
