// A stand-in for the sherpa-onnx C library with the same exported names, for tests: it
// records the settings it receives and answers with what the test set through the
// qir_stub_* functions.
#include "voice/sherpa_api.hpp"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace qir::sherpa_api;

namespace {

struct Stub {
    std::mutex lock;
    std::string transcript;
    std::vector<float> samples;
    std::int32_t sample_rate = 24000;
    int tts_created = 0;
    int recognizers_created = 0;
    int recognizers_destroyed = 0;
    std::string last_text;
    std::int32_t last_sid = -1;
    float last_speed = 0;
    std::string recognizer_settings;
    std::string tts_settings;
};
Stub& stub() {
    static Stub instance;
    return instance;
}
std::string text(const char* value) { return value ? value : "(null)"; }

int handle_storage;
const void* const HANDLE = &handle_storage;
const float EMBEDDING[4] = {0.5f, 0.5f, 0.5f, 0.5f};

}  // namespace

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

STUB_EXPORT void qir_stub_set_transcript(const char* value) {
    std::lock_guard hold(stub().lock);
    stub().transcript = value;
}
STUB_EXPORT void qir_stub_set_samples(const float* samples, std::int32_t count, std::int32_t rate) {
    std::lock_guard hold(stub().lock);
    stub().samples.assign(samples, samples + count);
    stub().sample_rate = rate;
}
// "name=value" lines of what the library was last given, and its counters.
STUB_EXPORT const char* qir_stub_report() {
    static std::string report;
    std::lock_guard hold(stub().lock);
    Stub& s = stub();
    report = s.recognizer_settings + s.tts_settings + "tts_created=" + std::to_string(s.tts_created) +
             "\nrecognizers_created=" + std::to_string(s.recognizers_created) + "\nrecognizers_destroyed=" +
             std::to_string(s.recognizers_destroyed) + "\ntext=" + s.last_text + "\nsid=" + std::to_string(s.last_sid) +
             "\nspeed=" + std::to_string(s.last_speed) + "\n";
    return report.c_str();
}

STUB_EXPORT const Recognizer* SherpaOnnxCreateOfflineRecognizer(const OfflineRecognizerConfig* c) {
    std::lock_guard hold(stub().lock);
    auto& m = c->model_config;
    stub().recognizer_settings = "sample_rate=" + std::to_string(c->feat_config.sample_rate) + "\nfeature_dim=" +
                                 std::to_string(c->feat_config.feature_dim) + "\nencoder=" + text(m.whisper.encoder) + "\ndecoder=" +
                                 text(m.whisper.decoder) + "\nlanguage=" + text(m.whisper.language) + "\ntask=" + text(m.whisper.task) +
                                 "\ntail_paddings=" + std::to_string(m.whisper.tail_paddings) + "\ntokens=" + text(m.tokens) +
                                 "\nthreads=" + std::to_string(m.num_threads) + "\nprovider=" + text(m.provider) + "\nmodel_type=" +
                                 text(m.model_type) + "\ndecoding_method=" + text(c->decoding_method) + "\nmax_active_paths=" +
                                 std::to_string(c->max_active_paths) + "\nlm_scale=" + std::to_string(c->lm_config.scale) + "\n";
    ++stub().recognizers_created;
    return static_cast<const Recognizer*>(HANDLE);
}
STUB_EXPORT const OfflineStream* SherpaOnnxCreateOfflineStream(const Recognizer*) { return static_cast<const OfflineStream*>(HANDLE); }
STUB_EXPORT void SherpaOnnxAcceptWaveformOffline(const OfflineStream*, std::int32_t, const float*, std::int32_t) {}
STUB_EXPORT void SherpaOnnxDecodeOfflineStream(const Recognizer*, const OfflineStream*) {}
STUB_EXPORT const OfflineRecognizerResult* SherpaOnnxGetOfflineStreamResult(const OfflineStream*) {
    std::lock_guard hold(stub().lock);
    auto* result = new OfflineRecognizerResult{};
    result->text = strdup(stub().transcript.c_str());
    return result;
}
STUB_EXPORT void SherpaOnnxDestroyOfflineRecognizerResult(const OfflineRecognizerResult* result) {
    free(const_cast<char*>(result->text));
    delete result;
}
STUB_EXPORT void SherpaOnnxDestroyOfflineStream(const OfflineStream*) {}
STUB_EXPORT void SherpaOnnxDestroyOfflineRecognizer(const Recognizer*) {
    std::lock_guard hold(stub().lock);
    ++stub().recognizers_destroyed;
}

STUB_EXPORT const Extractor* SherpaOnnxCreateSpeakerEmbeddingExtractor(const SpeakerEmbeddingExtractorConfig*) {
    return static_cast<const Extractor*>(HANDLE);
}
STUB_EXPORT void SherpaOnnxDestroySpeakerEmbeddingExtractor(const Extractor*) {}
STUB_EXPORT std::int32_t SherpaOnnxSpeakerEmbeddingExtractorDim(const Extractor*) { return 4; }
STUB_EXPORT const OnlineStream* SherpaOnnxSpeakerEmbeddingExtractorCreateStream(const Extractor*) {
    return static_cast<const OnlineStream*>(HANDLE);
}
STUB_EXPORT void SherpaOnnxOnlineStreamAcceptWaveform(const OnlineStream*, std::int32_t, const float*, std::int32_t) {}
STUB_EXPORT void SherpaOnnxOnlineStreamInputFinished(const OnlineStream*) {}
STUB_EXPORT std::int32_t SherpaOnnxSpeakerEmbeddingExtractorIsReady(const Extractor*, const OnlineStream*) { return 1; }
STUB_EXPORT const float* SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(const Extractor*, const OnlineStream*) { return EMBEDDING; }
STUB_EXPORT void SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(const float*) {}
STUB_EXPORT void SherpaOnnxDestroyOnlineStream(const OnlineStream*) {}

STUB_EXPORT const Tts* SherpaOnnxCreateOfflineTts(const OfflineTtsConfig* c) {
    std::lock_guard hold(stub().lock);
    auto& k = c->model.kokoro;
    stub().tts_settings = "kokoro_model=" + text(k.model) + "\nkokoro_voices=" + text(k.voices) + "\nkokoro_tokens=" + text(k.tokens) +
                          "\nkokoro_data_dir=" + text(k.data_dir) + "\nkokoro_dict_dir=" + text(k.dict_dir) + "\nkokoro_lexicon=" +
                          text(k.lexicon) + "\nkokoro_lang=" + text(k.lang) + "\nkokoro_length_scale=" + std::to_string(k.length_scale) +
                          "\ntts_threads=" + std::to_string(c->model.num_threads) + "\ntts_provider=" + text(c->model.provider) + "\n";
    ++stub().tts_created;
    return static_cast<const Tts*>(HANDLE);
}
STUB_EXPORT const GeneratedAudio* SherpaOnnxOfflineTtsGenerate(const Tts*, const char* text_in, std::int32_t sid, float speed) {
    std::lock_guard hold(stub().lock);
    stub().last_text = text_in;
    stub().last_sid = sid;
    stub().last_speed = speed;
    auto* audio = new GeneratedAudio{};
    auto* copy = new float[stub().samples.size() + 1];
    std::copy(stub().samples.begin(), stub().samples.end(), copy);
    audio->samples = copy;
    audio->n = static_cast<std::int32_t>(stub().samples.size());
    audio->sample_rate = stub().sample_rate;
    return audio;
}
STUB_EXPORT void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const GeneratedAudio* audio) {
    delete[] audio->samples;
    delete audio;
}
