#include "voice/stt.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/window_module.hpp"
#include "voice/sherpa_api.hpp"

#include <fmt/core.h>

namespace qir::stt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::stt";

// Runs one recognition; every library call inside the guard, every handle released.
Result<std::string> recognize(const sherpa_api::Api& api, const fs::path& folder, const std::vector<float>& samples) {
    std::string encoder = (folder / "encoder.int8.onnx").string();
    std::string decoder = (folder / "decoder.int8.onnx").string();
    std::string tokens = (folder / "tokens.txt").string();
    auto config = sherpa_api::make_recognizer_config();
    config.feat_config.sample_rate = SAMPLE_RATE;
    config.feat_config.feature_dim = 80;
    config.model_config.whisper.encoder = encoder.c_str();
    config.model_config.whisper.decoder = decoder.c_str();
    config.model_config.whisper.language = "en";
    config.model_config.whisper.task = "transcribe";
    config.model_config.whisper.tail_paddings = -1;
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = 2;
    config.model_config.debug = 0;
    config.model_config.provider = "cpu";
    config.model_config.model_type = "whisper";
    config.model_config.modeling_unit = "";
    config.model_config.bpe_vocab = "";
    config.model_config.telespeech_ctc = "";
    config.lm_config.model = "";
    config.lm_config.scale = 1.0f;
    config.decoding_method = "greedy_search";
    config.max_active_paths = 4;
    config.hotwords_file = "";
    config.hotwords_score = 0;
    config.rule_fsts = "";
    config.rule_fars = "";
    config.blank_penalty = 0;

    // A model the library cannot read makes it throw; that is the same failure as a refusal.
    auto created = sherpa_api::guarded("Loading the Whisper model", [&] { return api.create_offline_recognizer(&config); });
    if (!created) log::warn(LOG, "[stt] {}", created.error());
    if (!created || !*created) return fail(NO_RECOGNIZER);
    const sherpa_api::Recognizer* recognizer = *created;
    auto release_recognizer = [&] { (void)sherpa_api::guarded("Releasing the recognizer", [&] { api.destroy_offline_recognizer(recognizer); }); };
    auto stream = sherpa_api::guarded("Opening a Whisper stream", [&] { return api.create_offline_stream(recognizer); });
    if (!stream) log::warn(LOG, "[stt] {}", stream.error());
    if (!stream || !*stream) {
        release_recognizer();
        return fail(NO_STREAM);
    }
    auto text = sherpa_api::guarded("Transcribing", [&] {
        api.accept_waveform_offline(*stream, SAMPLE_RATE, samples.data(), static_cast<std::int32_t>(samples.size()));
        api.decode_offline_stream(recognizer, *stream);
        std::string out;
        if (const sherpa_api::OfflineRecognizerResult* result = api.get_offline_stream_result(*stream)) {
            if (result->text) out = result->text;
            api.destroy_offline_recognizer_result(result);
        }
        return out;
    });
    (void)sherpa_api::guarded("Releasing the stream", [&] { api.destroy_offline_stream(*stream); });
    release_recognizer();
    if (!text) return fail(text.error());
    return std::string(unicode::trim_white_space(unicode::lossy_utf8(*text)));
}

}  // namespace

std::shared_ptr<SttState> stt_state(shell::App& app) { return app.state().try_get<SttState>(); }

Result<fs::path> find_whisper_dir(const fs::path& executable_dir, const fs::path& data_dir) {
    if (executable_dir.empty()) return fail("No parent dir");
    for (const fs::path& base : {executable_dir, data_dir}) {
        fs::path candidate = base / "models" / "whisper";
        if (util::path_exists(candidate / "tokens.txt") && util::path_exists(candidate / "encoder.int8.onnx")) return candidate;
    }
    return fail(NO_MODEL);
}

Result<std::string> transcribe_whisper(shell::App& app, SttState& state) {
    state.capturing = false;
    std::vector<float> samples;
    state.samples.with_locked([&](std::vector<float>& buffer) { samples.swap(buffer); });
    if (samples.empty()) return fail(NO_AUDIO);
    if (samples.size() > static_cast<std::size_t>(INT32_MAX)) return fail("The recording is too long to transcribe.");
    log::info(LOG, "[stt] transcribing {:.1f}s of captured audio with Whisper", static_cast<double>(samples.size()) / SAMPLE_RATE);
    fs::path folder = TRY(find_whisper_dir(shell::module_folder(), app.paths().data_dir));
    log::info(LOG, "[stt] whisper model dir: {}, audio samples: {}", folder.string(), samples.size());
    const sherpa_api::Api* api = TRY(sherpa_api::api());
    std::string transcript = TRY(recognize(*api, folder, samples));
    log::info(LOG, "[stt] whisper transcription: '{}'", transcript);
    return transcript;
}

}  // namespace qir::stt
