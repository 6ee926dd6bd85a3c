#pragma once
// The sherpa-onnx C library ("libsherpa-onnx-c-api.so", beside the executable with the ONNX
// Runtime it loads from its own folder), opened on first use and never closed: engines made
// from it live as long as the process. The library ships no header, so the records it reads
// are declared here as its C API of version 1.13.8 lays them out. Build them through the
// make_* functions, which zero every member, so a member nobody sets is empty or 0.
//
// The library reports some faults by throwing C++ exceptions through its C functions, which
// would end the process; every call goes through `guarded`, which turns them into failures.
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace qir::sherpa_api {

inline constexpr const char* LIBRARY_FILE = "libsherpa-onnx-c-api.so";

// ---- records of the C API (version 1.13.8) ----------------------------------------------

struct FeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};
struct OfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};
struct OfflineModelPath {
    const char* model;
};
struct OfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};
struct OfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    std::int32_t use_pnc;
};
struct OfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};
struct OfflineEncoderDecoderConfig {
    const char* encoder;
    const char* decoder;
};
struct OfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};
struct OfflineLMConfig {
    const char* model;
    float scale;
};
struct OfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    std::int32_t use_itn;
};
struct OfflineFunASRNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* language;
    std::int32_t itn;
    const char* hotwords;
};
struct OfflineQwen3ASRModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* hotwords;
};
struct OfflineModelConfig {
    OfflineTransducerModelConfig transducer;
    OfflineModelPath paraformer;
    OfflineModelPath nemo_ctc;
    OfflineWhisperModelConfig whisper;
    OfflineModelPath tdnn;
    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    OfflineSenseVoiceModelConfig sense_voice;
    OfflineMoonshineModelConfig moonshine;
    OfflineEncoderDecoderConfig fire_red_asr;
    OfflineModelPath dolphin;
    OfflineModelPath zipformer_ctc;
    OfflineCanaryModelConfig canary;
    OfflineModelPath wenet_ctc;
    OfflineModelPath omnilingual;
    OfflineModelPath medasr;
    OfflineFunASRNanoModelConfig funasr_nano;
    OfflineModelPath fire_red_asr_ctc;
    OfflineQwen3ASRModelConfig qwen3_asr;
    OfflineCohereTranscribeModelConfig cohere_transcribe;
};
struct HomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};
struct OfflineRecognizerConfig {
    FeatureConfig feat_config;
    OfflineModelConfig model_config;
    OfflineLMConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    HomophoneReplacerConfig hr;
};
struct OfflineRecognizerResult {
    const char* text;
    // further members follow in the library's record; only the text is read
};

struct OfflineTtsVitsModelConfig {
    const char* model;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    const char* dict_dir;
};
struct OfflineTtsMatchaModelConfig {
    const char* acoustic_model;
    const char* vocoder;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float length_scale;
    const char* dict_dir;
};
struct OfflineTtsKokoroModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* dict_dir;
    const char* lexicon;
    const char* lang;
};
struct OfflineTtsKittenModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
};
struct OfflineTtsZipvoiceModelConfig {
    const char* tokens;
    const char* encoder;
    const char* decoder;
    const char* vocoder;
    const char* data_dir;
    const char* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};
struct OfflineTtsPocketModelConfig {
    const char* lm_flow;
    const char* lm_main;
    const char* encoder;
    const char* decoder;
    const char* text_conditioner;
    const char* vocab_json;
    const char* token_scores_json;
    std::int32_t voice_embedding_cache_capacity;
};
struct OfflineTtsSupertonicModelConfig {
    const char* duration_predictor;
    const char* text_encoder;
    const char* vector_estimator;
    const char* vocoder;
    const char* tts_json;
    const char* unicode_indexer;
    const char* voice_style;
};
struct OfflineTtsModelConfig {
    OfflineTtsVitsModelConfig vits;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    OfflineTtsMatchaModelConfig matcha;
    OfflineTtsKokoroModelConfig kokoro;
    OfflineTtsKittenModelConfig kitten;
    OfflineTtsZipvoiceModelConfig zipvoice;
    OfflineTtsPocketModelConfig pocket;
    OfflineTtsSupertonicModelConfig supertonic;
};
struct OfflineTtsConfig {
    OfflineTtsModelConfig model;
    const char* rule_fsts;
    std::int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};
struct GeneratedAudio {
    const float* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};

struct SpeakerEmbeddingExtractorConfig {
    const char* model;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};

OfflineRecognizerConfig make_recognizer_config();
OfflineTtsConfig make_tts_config();
SpeakerEmbeddingExtractorConfig make_extractor_config();

// ---- the functions -------------------------------------------------------------------

// Opaque handles of the library.
struct Recognizer;
struct OfflineStream;
struct Tts;
struct Extractor;
struct OnlineStream;

struct Api {
    // offline recognition
    const Recognizer* (*create_offline_recognizer)(const OfflineRecognizerConfig*);
    const OfflineStream* (*create_offline_stream)(const Recognizer*);
    void (*accept_waveform_offline)(const OfflineStream*, std::int32_t, const float*, std::int32_t);
    void (*decode_offline_stream)(const Recognizer*, const OfflineStream*);
    const OfflineRecognizerResult* (*get_offline_stream_result)(const OfflineStream*);
    void (*destroy_offline_recognizer_result)(const OfflineRecognizerResult*);
    void (*destroy_offline_stream)(const OfflineStream*);
    void (*destroy_offline_recognizer)(const Recognizer*);
    // speaker embeddings
    const Extractor* (*create_speaker_embedding_extractor)(const SpeakerEmbeddingExtractorConfig*);
    void (*destroy_speaker_embedding_extractor)(const Extractor*);
    std::int32_t (*speaker_embedding_extractor_dim)(const Extractor*);
    const OnlineStream* (*speaker_embedding_extractor_create_stream)(const Extractor*);
    void (*online_stream_accept_waveform)(const OnlineStream*, std::int32_t, const float*, std::int32_t);
    void (*online_stream_input_finished)(const OnlineStream*);
    std::int32_t (*speaker_embedding_extractor_is_ready)(const Extractor*, const OnlineStream*);
    const float* (*speaker_embedding_extractor_compute_embedding)(const Extractor*, const OnlineStream*);
    void (*speaker_embedding_extractor_destroy_embedding)(const float*);
    void (*destroy_online_stream)(const OnlineStream*);
    // speech synthesis
    const Tts* (*create_offline_tts)(const OfflineTtsConfig*);
    const GeneratedAudio* (*offline_tts_generate)(const Tts*, const char*, std::int32_t, float);
    void (*destroy_offline_tts_generated_audio)(const GeneratedAudio*);
};

// The symbol names bound into Api, in its order.
inline constexpr const char* FUNCTION_NAMES[] = {
    "SherpaOnnxCreateOfflineRecognizer",
    "SherpaOnnxCreateOfflineStream",
    "SherpaOnnxAcceptWaveformOffline",
    "SherpaOnnxDecodeOfflineStream",
    "SherpaOnnxGetOfflineStreamResult",
    "SherpaOnnxDestroyOfflineRecognizerResult",
    "SherpaOnnxDestroyOfflineStream",
    "SherpaOnnxDestroyOfflineRecognizer",
    "SherpaOnnxCreateSpeakerEmbeddingExtractor",
    "SherpaOnnxDestroySpeakerEmbeddingExtractor",
    "SherpaOnnxSpeakerEmbeddingExtractorDim",
    "SherpaOnnxSpeakerEmbeddingExtractorCreateStream",
    "SherpaOnnxOnlineStreamAcceptWaveform",
    "SherpaOnnxOnlineStreamInputFinished",
    "SherpaOnnxSpeakerEmbeddingExtractorIsReady",
    "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding",
    "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding",
    "SherpaOnnxDestroyOnlineStream",
    "SherpaOnnxCreateOfflineTts",
    "SherpaOnnxOfflineTtsGenerate",
    "SherpaOnnxDestroyOfflineTtsGeneratedAudio",
};

// The library, opened from the executable's folder (shell::module_folder) on the first call;
// later calls answer the same table or the same failure.
Result<const Api*> api();
// Opens the library at `path` instead, for programs not installed beside it (tests, which may
// pass a stand-in that exports the same names). Only before the first api().
void use_library(std::filesystem::path path);

// Runs `call` and answers its value; an exception thrown through the library becomes a
// failure naming `what` and the exception's text.
std::string exception_text(const char* what);
template <class F>
auto guarded(const char* what, F&& call) -> Result<decltype(call())> {
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            std::forward<F>(call)();
            return {};
        } else {
            return std::forward<F>(call)();
        }
    } catch (...) {
        return fail(exception_text(what));
    }
}

}  // namespace qir::sherpa_api
