#include "voice/tts.hpp"

#include "account/auth.hpp"
#include "core/fd.hpp"
#include "core/json_depth.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "shell/ipc.hpp"
#include "speech_service.hpp"
#include "storage/keystore.hpp"
#include "voice/audio_device.hpp"
#include "voice/wav.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qir::tts {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace http = shell::http_exchange;

constexpr std::string_view LOG = "qir_desktop_lib::tts";
constexpr const char* MODEL_ID = "eleven_monolingual_v1";
constexpr double SIMILARITY_BOOST = 0.75, STABILITY = 0.5;
// Far above any synthesis or upload: only a service that never answers meets it.
constexpr rt::Duration EXCHANGE_LIMIT = std::chrono::minutes(10);

constexpr const char* REQUEST_FAILED = "ElevenLabs request failed: {}";
constexpr const char* SERVICE_ERROR = "ElevenLabs error ({}): {}";
constexpr const char* WRITE_FAILED = "Failed to write audio: {}";
constexpr const char* NOT_PLAYED = "The speech was saved to {} but could not be played: {}";
constexpr const char* NO_SAMPLES = "No voice samples found. Record samples first.";
constexpr const char* SAMPLE_UNREADABLE = "Failed to read {}: {}";
constexpr const char* CLONE_FAILED = "Voice clone request failed: {}";
constexpr const char* CLONE_ERROR = "ElevenLabs clone error ({}): {}";
constexpr const char* UNPARSABLE = "Failed to parse response: {}";
constexpr const char* NO_VOICE_ID = "No voice_id in response";
constexpr const char* BAD_VOICE_ID = "The voice id \"{}\" cannot name an ElevenLabs voice, so nothing was sent.";

fs::path data_folder(shell::App& app) { return app.paths().data_dir; }  // empty: relative to the working folder

Result<void> write_private(const fs::path& path, std::string_view bytes) {
    fd::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd < 0 || !fd::write_all(file.fd, bytes)) return fail(util::os_error_text(errno));
    if (::close(file.release()) != 0) return fail(util::os_error_text(errno));
    return {};
}

}  // namespace

std::string service_base(shell::App& app) {
    if (auto registered = app.state().try_get<ServiceAddress>()) return registered->base;
    return std::string(build_settings::ELEVENLABS_BASE_URL);
}

std::optional<std::string> api_key(const std::optional<std::string>& given) {
    if (given && !given->empty()) return given;
    auto stored = keystore::get_secret(KEY_ENTRY);
    if (stored && !stored->empty()) return stored;
    return std::nullopt;
}

Result<std::string> speak(shell::App& app, const std::string& text, const std::string& key, const std::string& voice_id) {
    // The request carries the key: the id names one voice and can reach no other address.
    auto segment = auth::path_segment(voice_id);
    if (!segment) return fail(fmt::format(BAD_VOICE_ID, voice_id));
    http::Request request;
    request.method = "POST";
    request.url = service_base(app) + "/v1/text-to-speech/" + *segment;
    request.headers = {{"xi-api-key", key}, {"Content-Type", "application/json"}, {"Accept", "audio/mpeg"}};
    nlohmann::json body{{"model_id", MODEL_ID},
                        {"text", text},
                        {"voice_settings", {{"similarity_boost", SIMILARITY_BOOST}, {"stability", STABILITY}}}};
    request.json_body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.time_limit = EXCHANGE_LIMIT;
    request.follow_redirects = false;  // the key would go along
    auto reply = http::send(request);
    if (!reply) return fail(fmt::format(REQUEST_FAILED, reply.error()));
    if (!reply->success()) return fail(fmt::format(SERVICE_ERROR, http::status_text_or_unknown(reply->status), http::body_text(*reply)));

    fs::path folder = data_folder(app) / "tts-cache";
    std::error_code ignored;  // a folder that could not be made shows at the write
    fs::create_directories(folder, ignored);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
    fs::path file = folder / fmt::format("tts_{}.mp3", millis);
    if (auto written = write_private(file, reply->body); !written) return fail(fmt::format(WRITE_FAILED, written.error()));
    std::string path = unicode::lossy_utf8(file.string());

    // The page cannot open a file of the back end's: the speech is played here.
    auto devices = audio_device::devices(app);
    if (!devices) return fail(fmt::format(NOT_PLAYED, path, devices.error()));
    auto audio = (*devices)->decode_mp3(file);
    if (!audio) return fail(fmt::format(NOT_PLAYED, path, audio.error()));
    if (auto played = audio_device::play(**devices, *audio, LOG); !played) return fail(fmt::format(NOT_PLAYED, path, played.error()));
    return path;
}

Result<ClonedVoice> clone_voice(shell::App& app, const std::string& key, const std::string& voice_name) {
    fs::path samples = data_folder(app) / "voice-profile" / "samples";
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(samples, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".wav") files.push_back(it->path());
    if (files.empty()) return fail(NO_SAMPLES);

    http::Request request;
    request.method = "POST";
    request.url = service_base(app) + "/v1/voices/add";
    request.headers = {{"xi-api-key", key}};
    request.form.push_back(http::FormPart{"name", voice_name, std::nullopt, std::nullopt});
    for (const fs::path& file : files) {
        auto bytes = wav::read_file(file);
        if (!bytes) return fail(fmt::format(SAMPLE_UNREADABLE, file.string(), bytes.error()));
        request.form.push_back(http::FormPart{"files", std::move(*bytes), file.filename().string(), std::string("audio/wav")});
    }
    request.time_limit = EXCHANGE_LIMIT;
    request.follow_redirects = false;
    auto reply = http::send(request);
    if (!reply) return fail(fmt::format(CLONE_FAILED, reply.error()));
    if (!reply->success()) return fail(fmt::format(CLONE_ERROR, http::status_text_or_unknown(reply->status), http::body_text(*reply)));

    if (!json_depth::within_limit(reply->body)) return fail(fmt::format(UNPARSABLE, json_depth::TOO_DEEP));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(reply->body);
    } catch (const nlohmann::json::parse_error& e) {
        return fail(fmt::format(UNPARSABLE, json_depth::reader_text(e.what())));
    }
    if (!value.is_object() || !value.contains("voice_id") || !value["voice_id"].is_string()) return fail(NO_VOICE_ID);
    ClonedVoice voice{value["voice_id"].get<std::string>(), voice_name};
    app.events().emit_ordered(EVENT, ordered_json{{"type", "voice_cloned"}, {"voice_id", voice.voice_id}, {"name", voice.name}});
    return voice;
}

Result<nlohmann::json> tts_speak(shell::App& app, const shell::Args& args) {
    std::string text = TRY(args.text("text"));
    std::string voice_id = TRY(args.text("voiceId"));
    auto key = api_key(TRY(args.opt<std::string>("apiKey")));
    if (!key) return fail(NO_KEY);
    return TRY(speak(app, text, *key, voice_id));
}

Result<ordered_json> tts_clone_voice(shell::App& app, const shell::Args& args) {
    std::string voice_name = TRY(args.text("voiceName"));
    auto key = api_key(TRY(args.opt<std::string>("apiKey")));
    if (!key) return fail(NO_KEY);
    ClonedVoice voice = TRY(clone_voice(app, *key, voice_name));
    return ordered_json{{"voice_id", voice.voice_id}, {"name", voice.name}};
}

}  // namespace qir::tts
