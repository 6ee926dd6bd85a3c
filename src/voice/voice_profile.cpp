#include "voice/voice_profile.hpp"

#include "core/fs_atomic.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"
#include "voice/profile_folder.hpp"
#include "voice/speaker_id.hpp"
#include "voice/wav.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::voice_profile {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view LOG = "qir_desktop_lib::voice_profile";
constexpr const char* AUDIO_CONFIG_ERROR = "Audio config error: {}";
constexpr const char* STREAM_NOT_BUILT = "Failed to build audio stream: {}";
constexpr const char* RECORDING_NOT_STARTED = "Failed to start recording: {}";
constexpr const char* DELETE_FAILED = "Failed to delete: {}";
constexpr const char* CLEAR_FAILED = "Failed to clear: {}";
constexpr const char* TOO_FEW_SAMPLES = "Need at least 5 voice samples for reliable verification (have {}). Record {} more.";
constexpr const char* META_NOT_WRITTEN = "Failed to write voiceprint metadata: {}";
constexpr const char* PLAYBACK_TASK_FAILED = "Playback task failed: {}";
constexpr const char* NOT_OPENED = "Failed to open WAV: {}";

constexpr const char* STREAM_ERROR_LOG = "Audio stream error: {}";
constexpr const char* RECORDED_LOG = "[voice_profile] recorded {:.1f}s ({} samples) to {}";
constexpr const char* VOICEPRINT_LOG = "Neural voiceprint created from {} samples";

constexpr auto POLL = std::chrono::milliseconds(50);
constexpr double CAPTURE_GRACE_SECS = 0.5;

void emit(shell::App& app, ordered_json payload) { app.events().emit_ordered(EVENT, payload); }

void emit_status(shell::App& app, const char* text) { emit(app, ordered_json{{"type", "status"}, {"text", text}}); }

bool is_sample_name(const fs::path& name) { return name.extension() == ".wav"; }

// The creation time the file system records, in RFC 3339 UTC; empty when it keeps none.
std::string birth_time(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0 || !(info.stx_mask & STATX_BTIME)) return {};
    auto since = std::chrono::seconds(info.stx_btime.tv_sec) + std::chrono::nanoseconds(info.stx_btime.tv_nsec);
    return utc::rfc3339(rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(since)));
}

std::size_t count_samples(const fs::path& folder) {
    std::size_t count = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (is_sample_name(it->path().filename())) ++count;
    return count;
}

// Each frame's channels summed and divided by the channel count (a short last frame too).
void append_mono(std::span<const float> frames, std::uint32_t channels, std::vector<float>& out, std::size_t target) {
    if (channels <= 1) {
        for (float sample : frames) {
            if (out.size() >= target) return;
            out.push_back(sample);
        }
        return;
    }
    for (std::size_t at = 0; at < frames.size() && out.size() < target; at += channels) {
        float sum = 0.0f;
        for (std::size_t c = at; c < std::min<std::size_t>(at + channels, frames.size()); ++c) sum += frames[c];
        out.push_back(sum / static_cast<float>(channels));
    }
}

}  // namespace

std::shared_ptr<VoiceProfileState> voice_profile_state(shell::App& app) { return app.state().try_get<VoiceProfileState>(); }

std::optional<std::uint64_t> begin_recording(VoiceProfileState& state) {
    auto held = state.lock();
    if (held->token) return std::nullopt;
    held->token = ++held->issued;
    return held->token;
}

void end_recording(VoiceProfileState& state, std::uint64_t token) {
    auto held = state.lock();
    if (held->token == token) held->token.reset();
}

void clear_recording(VoiceProfileState& state) { state.lock()->token.reset(); }

ordered_json sample_json(const VoiceSample& sample) {
    return ordered_json{{"id", sample.id}, {"filename", sample.filename}, {"duration_secs", sample.duration_secs}, {"created_at", sample.created_at}};
}

fs::path samples_dir(shell::App& app) {
    fs::path dir = profile_dir(app) / "samples";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

fs::path voiceprint_meta_path(shell::App& app) { return profile_dir(app) / "voiceprint.json"; }

std::optional<fs::path> sample_path(shell::App& app, std::string_view id) {
    // An id reaches the file system only as one name inside "samples": "../x" must not name a
    // WAV file elsewhere.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos)
        return std::nullopt;
    return samples_dir(app) / (std::string(id) + ".wav");
}

std::vector<VoiceSample> list_samples(shell::App& app) {
    std::vector<VoiceSample> samples;
    std::error_code ec;
    fs::directory_iterator it(samples_dir(app), ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        fs::path name = it->path().filename();
        if (!is_sample_name(name)) continue;
        VoiceSample sample;
        sample.id = unicode::lossy_utf8(name.stem().string());
        sample.filename = sample.id + ".wav";
        sample.duration_secs = 5.0;
        sample.created_at = birth_time(it->path());
        samples.push_back(std::move(sample));
    }
    std::stable_sort(samples.begin(), samples.end(), [](const VoiceSample& a, const VoiceSample& b) { return a.created_at < b.created_at; });
    return samples;
}

Result<void> capture_to_wav(audio_device::Devices& devices, const fs::path& path, double duration) {
    auto input = devices.default_input();
    if (!input) return fail(fmt::format(AUDIO_CONFIG_ERROR, input.error()));
    if (!*input) return fail(NO_MICROPHONE);
    const audio_device::Format format = **input;
    double product = duration * format.rate;
    const std::size_t target = product > 0 ? static_cast<std::size_t>(product) : 0;

    // Shared with the sound server's thread; reserved whole so that appending never allocates there.
    struct Capture {
        std::mutex lock;  // guards samples
        std::vector<float> samples;
        std::atomic<bool> done{false};
    };
    auto capture = std::make_shared<Capture>();
    capture->samples.reserve(target);
    auto stream = devices.open_input(
        format,
        [capture, target, channels = format.channels](std::span<const float> frames) {
            if (capture->done) return;
            std::lock_guard hold(capture->lock);
            append_mono(frames, channels, capture->samples, target);
            if (capture->samples.size() >= target) capture->done = true;
        },
        [](const std::string& message) { log::error(LOG, STREAM_ERROR_LOG, message); });
    if (!stream) return fail(fmt::format(STREAM_NOT_BUILT, stream.error()));
    if (auto started = (*stream)->start(); !started) return fail(fmt::format(RECORDING_NOT_STARTED, started.error()));

    const auto begun = rt::clock().steady_now();
    const auto limit = std::chrono::duration<double>(duration + CAPTURE_GRACE_SECS);
    // Polled until the capture ends or the limit passes; each wait's own end does not matter.
    while (!capture->done && std::chrono::duration<double>(rt::clock().steady_now() - begun) < limit) (void)rt::sleep_for(POLL);
    stream->reset();
    std::vector<float> samples;
    {
        std::lock_guard hold(capture->lock);
        samples = capture->samples;
    }
    if (samples.empty()) return fail(NOTHING_CAPTURED);
    TRY_VOID(wav::write_mono16(path, samples, format.rate));
    log::info(LOG, RECORDED_LOG, static_cast<double>(samples.size()) / format.rate, samples.size(), path.string());
    return {};
}

Result<void> play_wav(audio_device::Devices& devices, const fs::path& path) {
    auto audio = wav::read_for_playback(path);
    if (!audio) return fail(fmt::format(NOT_OPENED, audio.error()));
    return audio_device::play(devices, *audio, LOG);
}

// The capture itself holds nothing, so an App that ends meanwhile is not kept waiting for up to
// a minute of sound.
void recording_task(shell::App& app, shell::AppLife& life, const fs::path& path, const std::string& name, double duration, std::uint64_t token) {
    auto before = life.hold();
    if (!before) return;
    auto devices = audio_device::devices(app);
    before.reset();
    Result<void> captured = devices ? capture_to_wav(**devices, path, duration) : Result<void>(fail(devices.error()));
    auto after = life.hold();
    if (!after) return;
    // Cleared before any event, so the interface may start the next recording when it hears.
    if (auto state = voice_profile_state(app)) end_recording(*state, token);
    if (!captured) {
        emit(app, ordered_json{{"type", "error"}, {"text", captured.error()}});
        return;
    }
    emit_status(app, "recording_done");
    VoiceSample sample{name, name + ".wav", duration, rt::now_text()};
    emit(app, ordered_json{{"type", "sample_recorded"}, {"sample", sample_json(sample)}, {"path", unicode::lossy_utf8(path.string())}});
}

Result<ordered_json> voice_list_samples(shell::App& app, const shell::Args&) {
    ordered_json list = ordered_json::array();
    for (const auto& sample : list_samples(app)) list.push_back(sample_json(sample));
    return list;
}

Result<nlohmann::json> voice_delete_sample(shell::App& app, const shell::Args& args) {
    std::string id = TRY(args.text("sampleId"));
    auto path = sample_path(app, id);
    if (!path) return nullptr;
    std::error_code ec;
    if (!fs::exists(*path, ec)) return nullptr;
    if (::unlink(path->c_str()) != 0) return fail(fmt::format(DELETE_FAILED, util::os_error_text(errno)));
    return nullptr;
}

Result<ordered_json> voice_get_status(shell::App& app, const shell::Args&) {
    ordered_json samples = ordered_json::array();
    auto listed = list_samples(app);
    for (const auto& sample : listed) samples.push_back(sample_json(sample));
    bool voiceprint_exists = util::path_exists(voiceprint_meta_path(app));
    const auto& data = app.paths().data_dir;
    fs::path bin = (data.empty() ? fs::path("voice-profile") : data / "voice-profile") / speaker_id::VOICEPRINT_FILE;
    bool enrolled = util::path_exists(bin) && listed.size() >= MIN_SAMPLES;
    return ordered_json{{"enrolled", enrolled}, {"sample_count", listed.size()}, {"samples", samples}, {"voiceprint_exists", voiceprint_exists}};
}

Result<nlohmann::json> voice_create_voiceprint(shell::App& app, const shell::Args&) {
    std::size_t count = count_samples(samples_dir(app));
    if (count < MIN_SAMPLES) return fail(fmt::format(TOO_FEW_SAMPLES, count, MIN_SAMPLES - count));
    TRY_VOID(speaker_id::create_neural_voiceprint(app));
    fs::path meta = voiceprint_meta_path(app);
    nlohmann::json document{{"created_at", rt::now_text()},
                            {"method", VOICEPRINT_METHOD},
                            {"sample_count", count},
                            {"version", VOICEPRINT_VERSION}};
    if (auto written = fs_atomic::write_file(meta, document.dump(2)); !written) return fail(fmt::format(META_NOT_WRITTEN, written.error()));
    emit_status(app, "voiceprint_created");
    log::info(LOG, VOICEPRINT_LOG, count);
    return unicode::lossy_utf8(meta.string());
}

Result<nlohmann::json> voice_clear_profile(shell::App& app, const shell::Args&) {
    fs::path folder = profile_dir(app);
    std::error_code ec;
    auto status = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(status)) return nullptr;
    if (fs::is_symlink(status)) {
        // Only the link goes, never what it points at.
        if (::unlink(folder.c_str()) != 0) return fail(fmt::format(CLEAR_FAILED, util::os_error_text(errno)));
        return nullptr;
    }
    fs::remove_all(folder, ec);
    if (ec) return fail(fmt::format(CLEAR_FAILED, util::os_error_text(ec.value())));
    return nullptr;
}

Result<nlohmann::json> voice_record_sample(shell::App& app, const shell::Args& args) {
    double duration = TRY(args.get<double>("duration"));
    if (!(duration <= MAX_RECORDING_SECS)) return fail(TOO_LONG);
    auto state = voice_profile_state(app);
    if (!state) return fail(ALREADY_RECORDING);
    auto token = begin_recording(*state);
    if (!token) return fail(ALREADY_RECORDING);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
    std::string name = fmt::format("sample_{}", millis);
    fs::path path = samples_dir(app) / (name + ".wav");
    emit_status(app, "recording");
    rt::spawn_blocking([&app, life = app.life(), path, name, duration, token = *token] { recording_task(app, *life, path, name, duration, token); });
    return name;
}

Result<nlohmann::json> voice_stop_recording(shell::App& app, const shell::Args&) {
    if (auto state = voice_profile_state(app)) clear_recording(*state);
    return nullptr;
}

Result<nlohmann::json> voice_play_sample(shell::App& app, const shell::Args& args) {
    std::string id = TRY(args.text("sampleId"));
    auto path = sample_path(app, id);
    std::error_code ec;
    if (!path || !fs::exists(*path, ec)) return fail(SAMPLE_NOT_FOUND);
    auto devices = TRY(audio_device::devices(app));
    auto played = rt::on_blocking_pool([devices, file = *path] { return play_wav(*devices, file); });
    if (!played) return fail(fmt::format(PLAYBACK_TASK_FAILED, played.error()));
    TRY_VOID(*played);
    return nullptr;
}

}  // namespace qir::voice_profile
