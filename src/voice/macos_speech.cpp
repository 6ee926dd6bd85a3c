#include "voice/macos_speech.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/window_module.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include <dlfcn.h>

namespace qir::macos_speech {

std::atomic<bool> NATIVE_ACTIVE{false};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::macos_speech";
constexpr const char* EVENT = "native-speech";

using TranscriptFn = void (*)(const char*, bool);
using TextFn = void (*)(const char*);

struct Shim {
    void (*set_callbacks)(TranscriptFn, TextFn, TextFn);
    void (*set_audio_path)(const char*);
    void (*snapshot_ring)();
    std::int32_t (*start)();
    void (*stop)();
    void (*reset)();
};

// The application handle, set once by the first start or restart and never replaced; the
// library's callbacks may run on any of its threads and only read it.
std::atomic<shell::App*> APP_HANDLE{nullptr};

std::mutex SHIM_LOCK;  // guards SHIM_PATH and OPENED
fs::path SHIM_PATH;
std::optional<Result<Shim>> OPENED;

Result<Shim> open_shim() {
    fs::path path = SHIM_PATH;
    if (path.empty()) {
        auto folder = shell::module_folder();
        if (folder.empty()) return fail(fmt::format("{} cannot be found: the executable's folder is unknown", SHIM_FILE));
        path = folder / SHIM_FILE;
    }
    // An absolute path, so the loader searches no other folder. Never closed: its threads
    // run until the process ends.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(fmt::format("{} could not be loaded: {}", path.string(), why ? why : "unknown reason"));
    }
    Shim shim{};
    auto bind = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
        return slot != nullptr;
    };
    if (!bind(shim.set_callbacks, "qir_speech_set_callbacks") || !bind(shim.set_audio_path, "qir_speech_set_audio_path") ||
        !bind(shim.snapshot_ring, "qir_speech_snapshot_ring") || !bind(shim.start, "qir_speech_start") ||
        !bind(shim.stop, "qir_speech_stop") || !bind(shim.reset, "qir_speech_reset")) {
        ::dlclose(handle);
        return fail(fmt::format("{} is not the speech library of this version of QIR Desktop", path.string()));
    }
    return shim;
}

Result<Shim> shim() {
    std::lock_guard lock(SHIM_LOCK);
    if (!OPENED) OPENED = open_shim();
    return *OPENED;
}
// The library when it was opened already; nothing otherwise (a stop before any start).
std::optional<Shim> opened_shim() {
    std::lock_guard lock(SHIM_LOCK);
    if (OPENED && *OPENED) return **OPENED;
    return std::nullopt;
}

void emit_native_speech(std::string_view type, std::string_view text) {
    shell::App* app = APP_HANDLE.load();
    if (!app) return;
    nlohmann::ordered_json payload{{"type", type}, {"text", text}};
    app->events().emit_ordered(EVENT, payload);
}

void on_transcript(const char* text, bool is_final) {
    if (!text) return;
    std::string owned = unicode::lossy_utf8(text);
    log::info(LOG, "[macos-speech] {} transcript: {}", is_final ? "FINAL" : "interim", owned);
    emit_native_speech(is_final ? "final" : "interim", owned);
}

void on_state(const char* text) {
    if (!text) return;
    std::string owned = unicode::lossy_utf8(text);
    log::info(LOG, "[macos-speech] status: {}", owned);
    // The library writes no snapshot after it reports a stop, so what is left of the listening
    // goes now: a later speaker check must not take it for the voice it is asked about.
    if (owned == "stopped")
        if (shell::App* app = APP_HANDLE.load()) remove_live_audio(*app);
    emit_native_speech("status", owned);
}

void on_error(const char* text) {
    if (!text) return;
    std::string owned = unicode::lossy_utf8(text);
    log::warn(LOG, "[macos-speech] {}", owned);
    emit_native_speech("error", owned);
}

void keep_handle(shell::App& app) {
    shell::App* none = nullptr;
    APP_HANDLE.compare_exchange_strong(none, &app);
}

}  // namespace

Result<void> start(shell::App& app) {
    keep_handle(app);
    const fs::path& data = app.paths().data_dir;
    if (data.empty()) return fail("The application data folder could not be found.");
    fs::path folder = data / "voice-profile";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    std::string path = unicode::lossy_utf8((folder / LIVE_AUDIO_FILE).string());
    if (auto nul = path.find('\0'); nul != std::string::npos)
        return fail(fmt::format("nul byte found in provided data at position: {}", nul));
    Shim library = TRY(shim());
    library.set_callbacks(on_transcript, on_state, on_error);
    library.set_audio_path(path.c_str());
    if (library.start() != 0) return fail(START_FAILED);
    NATIVE_ACTIVE = true;
    log::info(LOG, "[macos-speech] start() requested (sound server + engine start async)");
    return {};
}

void stop() {
    NATIVE_ACTIVE = false;
    if (auto library = opened_shim()) library->stop();
}

Result<void> restart(shell::App& app) {
    if (NATIVE_ACTIVE) {
        keep_handle(app);
        if (auto library = opened_shim()) library->reset();
        return {};
    }
    return start(app);
}

nlohmann::ordered_json capabilities() {
    return nlohmann::ordered_json{{"available", true}, {"stt", true}, {"voice_profile", true}, {"reason", ""}};
}

void remove_live_audio(shell::App& app) {
    const auto& data = app.paths().data_dir;
    if (data.empty()) return;
    std::error_code ignored;  // nothing there is what is wanted
    fs::remove(data / "voice-profile" / LIVE_AUDIO_FILE, ignored);
}

void snapshot_ring() {
    if (auto library = opened_shim()) library->snapshot_ring();
}

void use_library(fs::path path) {
    std::lock_guard lock(SHIM_LOCK);
    SHIM_PATH = std::move(path);
}

Result<nlohmann::json> speech_start(shell::App& app, const shell::Args&) {
    TRY_VOID(start(app));
    return nullptr;
}

Result<nlohmann::json> speech_stop(shell::App&, const shell::Args&) {
    stop();
    return nullptr;
}

Result<nlohmann::json> speech_restart(shell::App& app, const shell::Args&) {
    TRY_VOID(restart(app));
    return nullptr;
}

Result<nlohmann::ordered_json> get_speech_capabilities(shell::App&, const shell::Args&) { return capabilities(); }

Result<nlohmann::json> speech_transcribe_capture(shell::App&, const shell::Args&) { return ""; }

}  // namespace qir::macos_speech
