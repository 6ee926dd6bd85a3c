#include "voice/kokoro.hpp"

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/resources.hpp"
#include "voice/sherpa_api.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace qir::kokoro {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_ENGINE = "The Kokoro model in {} could not be loaded: {}";
constexpr const char* NUL_IN_TEXT = "The text to speak contains a NUL character.";

// Makes the engine from `folder`; the library's refusal or failure becomes a sentence.
Result<const sherpa_api::Tts*> make_engine(const fs::path& folder) {
    const sherpa_api::Api* api = TRY(sherpa_api::api());
    std::string model = (folder / "model.onnx").string(), voices = (folder / "voices.bin").string(),
                tokens = (folder / "tokens.txt").string(), data = (folder / "espeak-ng-data").string(),
                dict = (folder / "dict").string(), lexicon = (folder / "lexicon-us-en.txt").string();
    auto config = sherpa_api::make_tts_config();
    config.model.kokoro.model = model.c_str();
    config.model.kokoro.voices = voices.c_str();
    config.model.kokoro.tokens = tokens.c_str();
    config.model.kokoro.data_dir = data.c_str();
    config.model.kokoro.dict_dir = dict.c_str();
    config.model.kokoro.lexicon = lexicon.c_str();
    config.model.kokoro.length_scale = 1.0f;
    config.model.kokoro.lang = "en";
    config.model.num_threads = 2;
    config.model.debug = 0;
    config.model.provider = "cpu";
    auto engine = sherpa_api::guarded("Loading the Kokoro model", [&] { return api->create_offline_tts(&config); });
    if (!engine) return fail(fmt::format(NO_ENGINE, folder.string(), engine.error()));
    if (!*engine) return fail(fmt::format(NO_ENGINE, folder.string(), "the speech library refused its files"));
    return *engine;
}

}  // namespace

std::shared_ptr<KokoroState> kokoro_state(shell::App& app) { return app.state().try_get<KokoroState>(); }

std::vector<KokoroVoice> voice_table() {
    struct Row {
        const char* id;
        const char* name;
    };
    static constexpr Row ROWS[] = {
        {"af_alloy", "Alloy"},   {"af_aoede", "Aoede"},     {"af_bella", "Bella"},   {"af_heart", "Heart"},
        {"af_jessica", "Jessica"}, {"af_kore", "Kore"},     {"af_nicole", "Nicole"}, {"af_nova", "Nova"},
        {"af_river", "River"},   {"af_sarah", "Sarah"},     {"af_sky", "Sky"},       {"am_adam", "Adam"},
        {"am_echo", "Echo"},     {"am_eric", "Eric"},       {"am_liam", "Liam"},     {"am_michael", "Michael"},
        {"am_onyx", "Onyx"},     {"bf_alice", "Alice"},     {"bf_emma", "Emma"},     {"bf_isabella", "Isabella"},
        {"bf_lily", "Lily"},     {"bm_daniel", "Daniel"},   {"bm_fable", "Fable"},   {"bm_george", "George"},
        {"bm_lewis", "Lewis"},
    };
    std::vector<KokoroVoice> voices;
    std::int32_t sid = 0;
    for (const Row& row : ROWS) {
        std::string_view id = row.id;
        voices.push_back(KokoroVoice{row.id, row.name, sid++, id[1] == 'f' ? "Female" : "Male", id[0] == 'a' ? "American" : "British"});
    }
    return voices;
}

fs::path find_model_dir(const std::optional<fs::path>& resources, const fs::path& data_dir) {
    if (resources && util::path_exists(*resources / MODEL_FOLDER / "model.onnx")) return *resources / MODEL_FOLDER;
    return data_dir / "models" / MODEL_FOLDER;
}

bool model_dir_complete(const fs::path& folder) {
    return util::path_exists(folder / "model.onnx") && util::path_exists(folder / "voices.bin") && util::path_exists(folder / "tokens.txt");
}

std::string pcm16(std::span<const float> samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (float sample : samples) {
        double scaled = std::clamp(static_cast<double>(sample) * 32767.0, -32768.0, 32767.0);
        auto value = static_cast<std::int16_t>(std::isnan(scaled) ? 0 : std::trunc(scaled));
        auto word = static_cast<std::uint16_t>(value);
        bytes.push_back(static_cast<char>(word & 0xff));
        bytes.push_back(static_cast<char>(word >> 8));
    }
    return bytes;
}

Result<Speech> speak(KokoroState& state, const fs::path& folder, const std::string& text, std::int32_t speaker, float speed) {
    if (text.find('\0') != std::string::npos) return fail(NUL_IN_TEXT);
    auto engine = state.lock();
    if (!*engine) {
        if (!model_dir_complete(folder)) return fail(NOT_DOWNLOADED);
        *engine = TRY(make_engine(folder));
    }
    if (!*engine) return fail(NOT_INITIALIZED);
    const sherpa_api::Api* api = TRY(sherpa_api::api());
    const sherpa_api::Tts* tts = *engine;
    return TRY(sherpa_api::guarded("Speaking", [&]() -> Result<Speech> {
        const sherpa_api::GeneratedAudio* audio = api->offline_tts_generate(tts, text.c_str(), speaker, speed);
        if (!audio) return fail("TTS generation failed: audio is null");
        Result<Speech> speech = fail("TTS generation failed: no samples found");
        if (audio->n >= 0 && !audio->samples) speech = fail("TTS generation failed: audio samples are null");
        if (audio->n >= 0 && audio->samples)
            speech = Speech{static_cast<std::uint32_t>(audio->sample_rate), std::vector<float>(audio->samples, audio->samples + audio->n)};
        api->destroy_offline_tts_generated_audio(audio);
        return speech;
    }));
}

Result<nlohmann::ordered_json> kokoro_speak(shell::App& app, const shell::Args& args) {
    std::string text = TRY(args.text("text"));
    std::int32_t speaker = TRY(args.opt<std::int32_t>("voiceSid")).value_or(DEFAULT_SPEAKER);
    float speed = TRY(args.opt<float>("speed")).value_or(DEFAULT_SPEED);
    auto state = kokoro_state(app);
    if (!state) return fail(NOT_INITIALIZED);
    fs::path folder = find_model_dir(shell::resource_dir(), app.paths().data_dir);
    Speech speech = TRY(speak(*state, folder, text, speaker, speed));
    std::string bytes = pcm16(speech.samples);
    return nlohmann::ordered_json{
        {"sample_rate", speech.sample_rate},
        {"samples", encoding::base64_encode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))}};
}

Result<nlohmann::ordered_json> kokoro_list_voices(shell::App&, const shell::Args&) {
    nlohmann::ordered_json voices = nlohmann::ordered_json::array();
    for (const KokoroVoice& voice : voice_table())
        voices.push_back({{"id", voice.id}, {"name", voice.name}, {"sid", voice.sid}, {"gender", voice.gender}, {"accent", voice.accent}});
    return voices;
}

Result<nlohmann::ordered_json> kokoro_model_status(shell::App& app, const shell::Args&) {
    fs::path folder = find_model_dir(shell::resource_dir(), app.paths().data_dir);
    return nlohmann::ordered_json{{"ready", model_dir_complete(folder)}, {"model_dir", unicode::lossy_utf8(folder.string())}};
}

}  // namespace qir::kokoro
