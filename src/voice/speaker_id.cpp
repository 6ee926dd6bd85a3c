#include "voice/speaker_id.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "voice/macos_speech.hpp"
#include "voice/sherpa_api.hpp"
#include "voice/voice_profile.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::speaker_id {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::speaker_id";
constexpr std::array<const char*, 4> REQUIRED_METADATA{"output_dim", "sample_rate", "normalize_samples", "language"};

constexpr const char* READ_AUDIO_FAILED = "Failed to read audio: {}";
constexpr const char* EXTRACTION_FAILED = "Embedding extraction failed: {}";
constexpr const char* SAVE_FAILED = "Failed to save voiceprint embedding: {}";
constexpr const char* SAVE_ANCHOR_FAILED = "Failed to save voiceprint anchor: {}";

constexpr const char* TOO_LITTLE_SPEECH_LOG = "[speaker] verification window has {:.2f}s of speech (min {:.2f}s) — no decision possible";
constexpr const char* FAIL_CLOSED_LOG =
    "Speaker verification: a voiceprint IS enrolled but the embedding model is not loaded — rejecting (fail-closed). Reinstall voice "
    "models in Settings → Voice.";
constexpr const char* VERIFICATION_LOG = "Speaker verification: similarity={:.3f}, threshold={:.2f}, result={}";
constexpr const char* ANCHOR_NOT_WRITTEN_LOG = "[speaker] could not write voiceprint anchor: {}";
constexpr const char* DRIFT_LOG = "[speaker] adaptation skipped — voiceprint would drift too far from enrollment (anchor sim {:.3f} < {:.2f})";
constexpr const char* NOT_PERSISTED_LOG = "[speaker] failed to persist adapted voiceprint: {}";
constexpr const char* ADAPTED_LOG = "[speaker] voiceprint adapted toward live voice (match {:.3f}, anchor sim {:.3f})";
constexpr const char* WAV_UNREADABLE_LOG = "Failed to read WAV {}: {}";
constexpr const char* TOO_SHORT_LOG = "Skipping {} — under 0.5s of detected speech";
constexpr const char* NOT_EMBEDDED_LOG = "Failed to extract embedding from {}: {}";
constexpr const char* CREATED_LOG = "Created neural voiceprint from {} samples ({} dims)";
constexpr const char* WAKE_GATE_LOG = "[speaker] wake gate: {} (similarity={:.3f}, threshold={:.2f})";
constexpr const char* CONTINUOUS_GATE_LOG = "[speaker] continuous gate: {} (similarity={:.3f}, bar={:.2f})";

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
        // Nothing is left to do with a model that could not be released.
        (void)sherpa_api::guarded("Releasing the speaker model", [&] { m_api->destroy_speaker_embedding_extractor(m_handle); });
    }
    SherpaExtractor(const SherpaExtractor&) = delete;
    SherpaExtractor& operator=(const SherpaExtractor&) = delete;

    std::int32_t dim() const override { return m_dim; }

    Result<std::vector<float>> embed(std::span<const float> samples, std::int32_t sample_rate) override {
        if (samples.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The recording is too long for a voiceprint.");
        std::lock_guard guard(m_lock);
        auto computed = sherpa_api::guarded("Computing the speaker embedding", [&]() -> Result<std::vector<float>> {
            const sherpa_api::OnlineStream* stream = m_api->speaker_embedding_extractor_create_stream(m_handle);
            if (!stream) return fail("Failed to create SherpaOnnxOnlineStream");
            m_api->online_stream_accept_waveform(stream, sample_rate, samples.data(), static_cast<std::int32_t>(samples.size()));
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


std::string float_bytes(std::span<const float> values) {
    std::string bytes(values.size() * 4, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        auto word = std::bit_cast<std::uint32_t>(values[i]);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<char>((word >> (8 * b)) & 0xff);
    }
    return bytes;
}

std::vector<float> floats_of(std::string_view bytes) {
    std::vector<float> values(bytes.size() / 4);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(values.data(), bytes.data(), values.size() * 4);
    } else {
        for (std::size_t i = 0; i < values.size(); ++i) {
            std::uint32_t word = 0;
            for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]);
            values[i] = std::bit_cast<float>(word);
        }
    }
    return values;
}

// Divides by the L2 norm, unless the norm is too small to divide by.
void normalise(std::vector<float>& values) {
    float sum = 0.0f;
    for (float v : values) sum += v * v;
    float norm = std::sqrt(sum);
    if (norm > NORM_GUARD)
        for (float& v : values) v /= norm;
}

LiveEmbedding failed(std::string message) {
    LiveEmbedding outcome;
    outcome.kind = LiveEmbedding::Kind::Failed;
    outcome.message = std::move(message);
    return outcome;
}
LiveEmbedding only(LiveEmbedding::Kind kind) {
    LiveEmbedding outcome;
    outcome.kind = kind;
    return outcome;
}

std::string pass_text(bool passed, const char* failed) { return passed ? "PASS" : failed; }

void stamp_verified(SpeakerIdState& state) { *state.last_verified.lock() = rt::clock().steady_now(); }

nlohmann::json json_number(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

Result<Verdict> verdict_of(shell::App& app, bool voiceprint_required) {
    LiveEmbedding live = embed_last_audio(app);
    switch (live.kind) {
    case LiveEmbedding::Kind::Embedded: {
        bool verified = live.similarity >= THRESHOLD;
        log::info(LOG, VERIFICATION_LOG, live.similarity, THRESHOLD, verified ? "PASS" : "FAIL");
        if (verified) {
            if (auto state = speaker_id_state(app)) stamp_verified(*state);
            adapt_voiceprint(app, live.embedding, live.similarity);
        }
        return Verdict{verified, live.similarity};
    }
    case LiveEmbedding::Kind::NoVoiceprint:
        if (voiceprint_required) return fail(NOT_ENROLLED);
        return Verdict{true, 1.0f};
    case LiveEmbedding::Kind::NoDecision:
    case LiveEmbedding::Kind::ModelNotLoaded: return Verdict{false, 0.0f};
    case LiveEmbedding::Kind::Failed: return fail(live.message);
    }
    return Verdict{false, 0.0f};
}

}  // namespace

std::shared_ptr<SpeakerIdState> speaker_id_state(shell::App& app) { return app.state().try_get<SpeakerIdState>(); }

Result<std::map<std::string, std::string>> onnx_metadata(const fs::path& model) {
    auto read = file_read::read_all_detailed(model, file_read::OWN_FILE_LIMIT, {.final_link = file_read::FinalLink::Followed});
    if (!read && read.error().error == ENOENT) return fail(fmt::format("model not found at {}", model.string()));
    if (!read) return fail(fmt::format("the model {} could not be read", model.string()));
    const std::string& bytes = *read;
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


// ---- the arithmetic ----

std::vector<float> speech_segments(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::size_t n = samples.size();
    const std::size_t f = static_cast<std::size_t>(sample_rate / 1000) * 30;
    if (sample_rate < 1000 || n < 4 * f) return std::vector<float>(samples.begin(), samples.end());
    const std::size_t h = n / f;
    std::vector<float> levels(h);
    for (std::size_t i = 0; i < h; ++i) {
        float sum = 0.0f;
        for (std::size_t j = i * f; j < (i + 1) * f; ++j) sum += samples[j] * samples[j];
        levels[i] = std::sqrt(sum / static_cast<float>(f));
    }
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    const float noise = sorted[h / 5];
    const float peak = sorted.back();
    const float threshold = std::max({3.0f * noise, 0.1f * peak, 0.0001f});

    std::vector<bool> voiced(h);
    for (std::size_t i = 0; i < h; ++i) voiced[i] = levels[i] >= threshold;
    std::vector<bool> marked = voiced;
    for (std::size_t i = 0; i < h; ++i) {
        if (!voiced[i]) continue;
        if (i > 0) marked[i - 1] = true;
        if (i + 1 < h) marked[i + 1] = true;
    }
    // Short pauses inside speech stay; silence before, after and in long pauses goes.
    for (std::size_t d = 0; d < h;) {
        if (marked[d]) {
            ++d;
            continue;
        }
        std::size_t e = d + 1;
        while (e < h && !marked[e]) ++e;
        if (e == h) break;
        if (d > 0 && e - d <= 3)
            for (std::size_t k = d; k < e; ++k) marked[k] = true;
        d = e;
    }
    std::vector<float> speech;
    speech.reserve(static_cast<std::size_t>(std::count(marked.begin(), marked.end(), true)) * f);
    for (std::size_t i = 0; i < h; ++i)
        if (marked[i]) speech.insert(speech.end(), samples.begin() + static_cast<std::ptrdiff_t>(i * f), samples.begin() + static_cast<std::ptrdiff_t>((i + 1) * f));
    return speech;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float aa = 0.0f, ab = 0.0f, bb = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        aa += a[i] * a[i];
        ab += a[i] * b[i];
        bb += b[i] * b[i];
    }
    float denominator = std::sqrt(bb) * std::sqrt(aa);
    if (denominator < NORM_GUARD) return 0.0f;
    return ab / denominator;
}

std::optional<std::vector<float>> read_floats(const fs::path& file) {
    auto bytes = file_read::read_all_detailed(file, file_read::OWN_FILE_LIMIT, {.final_link = file_read::FinalLink::Followed});
    if (!bytes || bytes->size() < 4 || bytes->size() % 4 != 0) return std::nullopt;
    return floats_of(*bytes);
}

Result<void> write_floats(const fs::path& file, std::span<const float> values) { return fs_atomic::write_file(file, float_bytes(values)); }

void remove_live_audio(shell::App& app) {
    const auto& data = app.paths().data_dir;
    if (data.empty()) return;
    std::error_code ignored;  // nothing there is what is wanted
    fs::remove(data / "voice-profile" / LIVE_AUDIO_FILE, ignored);
}

Result<wav::FirstChannel> read_wav(const fs::path& path) { return wav::read_first_channel(path); }

// ---- the checks ----

LiveEmbedding embed_last_audio(shell::App& app) {
    auto state = speaker_id_state(app);
    std::optional<std::vector<float>> voiceprint;
    if (state) voiceprint = *state->voiceprint.lock();
    if (!voiceprint) return only(LiveEmbedding::Kind::NoVoiceprint);

    macos_speech::snapshot_ring();
    fs::path file = voice_profile::profile_dir(app) / LIVE_AUDIO_FILE;
    std::error_code ec;
    (void)fs::status(file, ec);  // only whether it can be looked at: `ec` says
    if (ec) return only(LiveEmbedding::Kind::NoDecision);
    auto bytes = file_read::read_all_detailed(file, file_read::OWN_FILE_LIMIT, {.final_link = file_read::FinalLink::Followed});
    if (!bytes) return failed(fmt::format(READ_AUDIO_FAILED, bytes.error().reason));
    if (bytes->size() % 4 != 0 || bytes->size() < 8) return failed(INVALID_AUDIO);
    std::vector<float> speech = speech_segments(floats_of(*bytes), LIVE_RATE);
    if (speech.size() < LIVE_MIN_SPEECH) {
        log::info(LOG, TOO_LITTLE_SPEECH_LOG, static_cast<double>(speech.size()) / LIVE_RATE, 0.5);
        return only(LiveEmbedding::Kind::NoDecision);
    }
    auto extractor = state->extractor.lock();
    if (!*extractor) {
        log::error(LOG, FAIL_CLOSED_LOG);
        return only(LiveEmbedding::Kind::ModelNotLoaded);
    }
    auto embedding = (*extractor)->embed(speech, static_cast<std::int32_t>(LIVE_RATE));
    if (!embedding) return failed(fmt::format(EXTRACTION_FAILED, embedding.error()));
    float similarity = cosine_similarity(*embedding, *voiceprint);
    return LiveEmbedding{.kind = LiveEmbedding::Kind::Embedded, .embedding = std::move(*embedding), .similarity = similarity, .message = {}};
}

Result<Verdict> verify_speaker(shell::App& app) { return verdict_of(app, false); }

Result<Verdict> verify_enrolled_speaker(shell::App& app) { return verdict_of(app, true); }

void adapt_voiceprint(shell::App& app, std::span<const float> live, float similarity) {
    if (similarity < THRESHOLD || similarity > ADAPT_CEILING) return;
    auto state = speaker_id_state(app);
    if (!state) return;
    auto voiceprint = state->voiceprint.lock();
    if (!*voiceprint || (*voiceprint)->size() != live.size()) return;
    const std::vector<float>& current = **voiceprint;
    fs::path folder = voice_profile::profile_dir(app);

    std::vector<float> anchor;
    auto stored = read_floats(folder / ANCHOR_FILE);
    if (stored && stored->size() == current.size()) {
        anchor = std::move(*stored);
    } else {
        if (auto written = write_floats(folder / ANCHOR_FILE, current); !written) {
            log::warn(LOG, ANCHOR_NOT_WRITTEN_LOG, written.error());
            return;
        }
        anchor = current;
    }

    std::vector<float> candidate(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) candidate[i] = OLD_WEIGHT * current[i] + LIVE_WEIGHT * live[i];
    normalise(candidate);
    float anchor_similarity = cosine_similarity(candidate, anchor);
    if (anchor_similarity < ANCHOR_FLOOR) {
        log::warn(LOG, DRIFT_LOG, anchor_similarity, ANCHOR_FLOOR);
        return;
    }
    // The file first: memory and disk never disagree after a failed write.
    if (auto written = write_floats(folder / VOICEPRINT_FILE, candidate); !written) {
        log::warn(LOG, NOT_PERSISTED_LOG, written.error());
        return;
    }
    log::info(LOG, ADAPTED_LOG, similarity, anchor_similarity);
    **voiceprint = std::move(candidate);
}

Result<void> create_neural_voiceprint(shell::App& app) {
    auto state = speaker_id_state(app);
    if (!state) return fail(NO_MODEL);
    auto extractor = state->extractor.lock();
    if (!*extractor) return fail(NO_MODEL);
    fs::path folder = voice_profile::profile_dir(app);

    std::vector<std::vector<float>> embeddings;
    std::error_code ec;
    fs::directory_iterator it(folder / "samples", ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (path.extension() != ".wav") continue;
        auto sample = read_wav(path);
        if (!sample) {
            log::warn(LOG, WAV_UNREADABLE_LOG, text::debug_quoted(path.string()), sample.error());
            continue;
        }
        std::vector<float> speech = speech_segments(sample->samples, sample->sample_rate);
        if (speech.size() < sample->sample_rate / 2) {
            log::warn(LOG, TOO_SHORT_LOG, text::debug_quoted(path.string()));
            continue;
        }
        auto embedding = (*extractor)->embed(speech, static_cast<std::int32_t>(sample->sample_rate));
        if (!embedding) {
            log::warn(LOG, NOT_EMBEDDED_LOG, text::debug_quoted(path.string()), embedding.error());
            continue;
        }
        embeddings.push_back(std::move(*embedding));
    }
    if (embeddings.empty()) return fail(NO_VALID_SAMPLES);

    std::vector<float> average(embeddings.front().size(), 0.0f);
    for (const auto& embedding : embeddings)
        for (std::size_t i = 0; i < average.size() && i < embedding.size(); ++i) average[i] += embedding[i];
    for (float& v : average) v /= static_cast<float>(embeddings.size());
    normalise(average);

    if (auto written = write_floats(folder / VOICEPRINT_FILE, average); !written) return fail(fmt::format(SAVE_FAILED, written.error()));
    if (auto written = write_floats(folder / ANCHOR_FILE, average); !written) return fail(fmt::format(SAVE_ANCHOR_FAILED, written.error()));
    std::size_t dims = average.size();
    *state->voiceprint.lock() = std::move(average);
    log::info(LOG, CREATED_LOG, embeddings.size(), dims);
    return {};
}

namespace commands {

Result<nlohmann::json> verify_speaker_now(shell::App& app, const shell::Args&) {
    Verdict verdict = TRY(verify_speaker(app));
    log::info(LOG, WAKE_GATE_LOG, pass_text(verdict.verified, "REJECT — ignoring wake word"), verdict.similarity, THRESHOLD);
    return verdict.verified;
}

Result<nlohmann::ordered_json> verify_speaker_continuous(shell::App& app, const shell::Args&) {
    auto reply = [](bool passed, double similarity) {
        return nlohmann::ordered_json{{"passed", passed}, {"similarity", json_number(similarity)}};
    };
    LiveEmbedding live = embed_last_audio(app);
    switch (live.kind) {
    case LiveEmbedding::Kind::Embedded: {
        bool passed = live.similarity >= CONTINUOUS_BAR;
        log::info(LOG, CONTINUOUS_GATE_LOG, pass_text(passed, "FAIL — ending session"), live.similarity, CONTINUOUS_BAR);
        if (live.similarity >= THRESHOLD) {
            if (auto state = speaker_id_state(app)) stamp_verified(*state);
            adapt_voiceprint(app, live.embedding, live.similarity);
        }
        return reply(passed, static_cast<double>(live.similarity));
    }
    case LiveEmbedding::Kind::NoVoiceprint: return reply(true, 1.0);
    // Silence, or too little speech, does not end a spoken conversation.
    case LiveEmbedding::Kind::NoDecision: return reply(true, -1.0);
    case LiveEmbedding::Kind::ModelNotLoaded: return reply(false, 0.0);
    case LiveEmbedding::Kind::Failed: return fail(live.message);
    }
    return reply(false, 0.0);
}

Result<nlohmann::json> create_neural_embedding(shell::App& app, const shell::Args&) {
    TRY_VOID(create_neural_voiceprint(app));
    return EMBEDDING_CREATED;
}

Result<nlohmann::ordered_json> speaker_id_status(shell::App& app, const shell::Args&) {
    auto state = speaker_id_state(app);
    bool model_loaded = false, enrolled = false;
    std::optional<rt::SteadyTime> last;
    if (state) {
        model_loaded = *state->extractor.lock() != nullptr;
        enrolled = state->voiceprint.lock()->has_value();
        last = *state->last_verified.lock();
    }
    nlohmann::ordered_json ago;
    if (last) ago = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(rt::clock().steady_now() - *last).count());
    return nlohmann::ordered_json{{"enrolled", enrolled},
                                  {"last_verified_secs_ago", ago},
                                  {"model_loaded", model_loaded},
                                  {"threshold", json_number(state ? state->threshold : THRESHOLD)}};
}

}  // namespace commands

}  // namespace qir::speaker_id
