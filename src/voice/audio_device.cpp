#include "voice/audio_device.hpp"

#include "core/log.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/window_module.hpp"

#include <fmt/core.h>

#include <atomic>
#include <mutex>

#include <dlfcn.h>

namespace qir::audio_device {
namespace {

constexpr const char* PLAYBACK_ERROR_LOG = "Playback error: {}";
constexpr auto POLL = std::chrono::milliseconds(50);
// After the last frame was handed over, so that the last buffer is heard.
constexpr auto TAIL = std::chrono::milliseconds(100);

Result<Devices*> open_module() {
    auto folder = shell::module_folder();
    if (folder.empty()) return fail(fmt::format("{} cannot be found: the executable's folder is unknown", MODULE_FILE));
    auto path = folder / MODULE_FILE;
    // An absolute path, so the loader searches no other folder. Never closed: the sound
    // server's client threads live until the process ends.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(fmt::format("{} could not be loaded: {}", MODULE_FILE, why ? why : path.string()));
    }
    using Entry = const AudioModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, MODULE_ENTRY));
    const AudioModule* table = entry ? entry() : nullptr;
    if (!table || table->version != MODULE_VERSION) {
        ::dlclose(handle);
        return fail(fmt::format("{} is not the module of this version of QIR Desktop", path.string()));
    }
    return table->devices();
}

Result<Devices*> module_devices() {
    static std::mutex lock;  // guards opened
    static std::optional<Result<Devices*>> opened;
    std::lock_guard hold(lock);
    if (!opened) opened = open_module();
    return *opened;
}

}  // namespace

Result<std::shared_ptr<Devices>> devices(shell::App& app) {
    if (auto registered = app.state().try_get<Devices>()) return registered;
    Devices* found = TRY(module_devices());
    // The module's devices live as long as the process.
    return std::shared_ptr<Devices>(found, [](Devices*) {});
}

Result<void> play(Devices& devices, const Audio& audio, std::string_view log_target) {
    auto output = devices.default_output();
    if (!output || !*output) return fail(NO_OUTPUT);
    // Shared with the sound server's thread, which alone moves the position.
    struct Playback {
        const std::vector<float>* samples;
        std::size_t position = 0;
        std::atomic<bool> done{false};
        std::atomic<bool> broken{false};  // the sound server ended the stream
    };
    auto playback = std::make_shared<Playback>();
    playback->samples = &audio.samples;
    std::string target(log_target);
    auto stream = devices.open_output(
        audio.format,
        [playback](std::span<float> frames) {
            const auto& samples = *playback->samples;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                std::size_t at = playback->position + i;
                if (at < samples.size()) {
                    frames[i] = samples[at];
                } else {
                    frames[i] = 0.0f;
                    playback->done = true;
                }
            }
            playback->position += frames.size();
        },
        [playback, target](const std::string& message) {
            log::error(target, PLAYBACK_ERROR_LOG, message);
            // The module reports only faults that end the stream: nothing more will be asked for.
            playback->broken = true;
        });
    if (!stream) return fail(fmt::format(OUTPUT_NOT_BUILT, stream.error()));
    if (auto started = (*stream)->start(); !started) return fail(fmt::format(OUTPUT_NOT_STARTED, started.error()));
    // Polled: a stop token is not this wait's business, the sound's end is.
    while (!playback->done && !playback->broken) (void)rt::sleep_for(POLL);
    (void)rt::sleep_for(TAIL);  // the device's last samples, however the wait ends
    stream->reset();
    return {};
}

}  // namespace qir::audio_device
