#include "voice/stt.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/window_module.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "voice/audio_device.hpp"
#include "voice/sherpa_api.hpp"
#include "voice/speaker_id.hpp"
#include "voice/voice_profile.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qir::stt {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::stt";
constexpr const char* CAPTURE_STREAM_ERROR_LOG = "[stt] capture stream error: {}";
constexpr const char* CAPTURE_NOT_OPENED = "The microphone could not be opened for the spoken answer: {}";
constexpr const char* CAPTURE_NO_MICROPHONE = "No microphone found";
constexpr const char* CAPTURE_NOT_KEPT_LOG = "[stt] the captured audio could not be kept for the speaker check: {}";
constexpr std::size_t LIVE_AUDIO_SAMPLES = 80000;  // the newest five seconds, for the speaker check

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
    // Nothing is left to do with a recognizer or a stream that could not be released.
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
    (void)sherpa_api::guarded("Releasing the stream", [&] { api.destroy_offline_stream(*stream); });  // as the recognizer above
    release_recognizer();
    if (!text) return fail(text.error());
    return std::string(unicode::trim_white_space(unicode::lossy_utf8(*text)));
}

}  // namespace

// One capture: the stream on the default source and the newest five seconds it heard. The
// sound server's thread appends; the capture's own closing task releases the stream and writes
// the five seconds once the capture is over.
class CaptureSource {
public:
    void heard(SttState& state, std::span<const float> samples) {
        std::lock_guard hold(m_lock);
        if (m_over) return;
        if (!state.capturing || m_captured >= CAPTURE_LIMIT) return end_locked();
        std::size_t take = std::min(samples.size(), CAPTURE_LIMIT - m_captured);
        state.samples.with_locked([&](std::vector<float>& buffer) { buffer.insert(buffer.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take)); });
        m_newest.insert(m_newest.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        if (m_newest.size() > LIVE_AUDIO_SAMPLES) m_newest.erase(m_newest.begin(), m_newest.begin() + static_cast<std::ptrdiff_t>(m_newest.size() - LIVE_AUDIO_SAMPLES));
        m_captured += take;
        if (m_captured >= CAPTURE_LIMIT) {
            state.capturing = false;
            end_locked();
        }
    }
    void end() {
        std::lock_guard hold(m_lock);
        end_locked();
    }
    // Until the capture is over; then its newest samples.
    std::vector<float> wait_over() {
        std::unique_lock hold(m_lock);
        m_changed.wait(hold, [&] { return m_over; });
        return std::vector<float>(m_newest.begin(), m_newest.end());
    }
    void closed() {
        std::lock_guard hold(m_lock);
        m_closed = true;
        m_changed.notify_all();
    }
    void wait_closed() {
        std::unique_lock hold(m_lock);
        m_changed.wait(hold, [&] { return m_closed; });
    }

private:
    void end_locked() {
        m_over = true;
        m_changed.notify_all();
    }
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    bool m_over = false;
    bool m_closed = false;
    std::size_t m_captured = 0;
    std::deque<float> m_newest;
};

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

Result<void> start_capture(shell::App& app, const std::shared_ptr<SttState>& state) {
    stop_capture(*state);
    state->samples.lock()->clear();
    auto devices = TRY(audio_device::devices(app));
    auto source = std::make_shared<CaptureSource>();
    state->capturing = true;
    // The stream's callbacks keep the state and the source alive until the stream is gone.
    auto stream = devices->open_input(
        audio_device::Format{static_cast<std::uint32_t>(SAMPLE_RATE), 1},
        [state, source](std::span<const float> samples) { source->heard(*state, samples); },
        [source](const std::string& message) {
            log::warn(LOG, CAPTURE_STREAM_ERROR_LOG, message);
            source->end();
        });
    Result<void> started = stream ? (*stream)->start() : Result<void>(fail(stream.error()));
    if (!started) {
        state->capturing = false;
        auto input = devices->default_input();
        if (input && !*input) return fail(CAPTURE_NO_MICROPHONE);
        return fail(fmt::format(CAPTURE_NOT_OPENED, started.error()));
    }
    *state->capture.lock() = source;
    fs::path live_audio = voice_profile::profile_dir(app) / speaker_id::LIVE_AUDIO_FILE;
    auto opened = std::make_shared<std::unique_ptr<audio_device::Stream>>(std::move(*stream));
    // A thread of its own: it waits for as long as the capture runs, up to its 30 seconds.
    rt::spawn_thread([source, live_audio, opened] {
        std::vector<float> newest = source->wait_over();
        opened->reset();
        // What the speaker check reads next is this capture's own audio, or nothing.
        if (newest.empty()) {
            std::error_code ignored;
            fs::remove(live_audio, ignored);
        } else if (auto written = speaker_id::write_floats(live_audio, newest); !written) {
            log::warn(LOG, CAPTURE_NOT_KEPT_LOG, written.error());
        }
        source->closed();
    });
    return {};
}

void stop_capture(SttState& state) {
    std::shared_ptr<CaptureSource> source;
    std::swap(source, *state.capture.lock());
    state.capturing = false;
    if (!source) return;
    source->end();
    source->wait_closed();
}

namespace commands {

Result<nlohmann::json> speech_start_capture(shell::App& app, const shell::Args&) {
    auto state = stt_state(app);
    if (!state) return nullptr;
    TRY_VOID(start_capture(app, state));
    return nullptr;
}

Result<nlohmann::json> speech_stop_capture(shell::App& app, const shell::Args&) {
    if (auto state = stt_state(app)) stop_capture(*state);
    return nullptr;
}

}  // namespace commands

}  // namespace qir::stt
