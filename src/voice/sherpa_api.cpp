#include "voice/sherpa_api.hpp"

#include "shell/window_module.hpp"

#include <fmt/core.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <dlfcn.h>

namespace qir::sherpa_api {
namespace {

static_assert(sizeof(Api) == sizeof(void*) * std::size(FUNCTION_NAMES), "one name per function of Api");

// Never destroyed: engines made from the library may outlive the statics at exit.
struct Loaded {
    std::mutex lock;  // guards everything below
    std::filesystem::path path;
    std::optional<Result<const Api*>> api;
    Api table{};
};
Loaded& loaded() {
    static Loaded* instance = new Loaded;
    return *instance;
}

Result<const Api*> open_library(Loaded& l) {
    std::filesystem::path path = l.path;
    if (path.empty()) {
        auto folder = shell::module_folder();
        if (folder.empty()) return fail(fmt::format("{} cannot be found: the executable's folder is unknown", LIBRARY_FILE));
        path = folder / LIBRARY_FILE;
    }
    // An absolute path, so the loader searches no other folder; the library finds the ONNX
    // Runtime beside itself through its own $ORIGIN run path.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(fmt::format("The speech library {} could not be loaded: {}", path.string(), why ? why : "unknown reason"));
    }
    void* slots[std::size(FUNCTION_NAMES)];
    for (std::size_t i = 0; i < std::size(FUNCTION_NAMES); ++i) {
        slots[i] = ::dlsym(handle, FUNCTION_NAMES[i]);
        if (!slots[i]) {
            ::dlclose(handle);
            return fail(fmt::format("The speech library {} lacks {}", path.string(), FUNCTION_NAMES[i]));
        }
    }
    std::memcpy(&l.table, slots, sizeof(l.table));
    return &l.table;
}

}  // namespace

OfflineRecognizerConfig make_recognizer_config() {
    OfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof(config));
    return config;
}

OfflineTtsConfig make_tts_config() {
    OfflineTtsConfig config;
    std::memset(&config, 0, sizeof(config));
    return config;
}

SpeakerEmbeddingExtractorConfig make_extractor_config() {
    SpeakerEmbeddingExtractorConfig config;
    std::memset(&config, 0, sizeof(config));
    return config;
}

Result<const Api*> api() {
    Loaded& l = loaded();
    std::lock_guard lock(l.lock);
    if (!l.api) l.api = open_library(l);
    return *l.api;
}

void use_library(std::filesystem::path path) {
    std::lock_guard lock(loaded().lock);
    loaded().path = std::move(path);
}

std::string exception_text(const char* what) {
    try {
        throw;
    } catch (const std::exception& e) {
        return fmt::format("{}: the speech library failed: {}", what, e.what());
    } catch (...) {
        return fmt::format("{}: the speech library failed", what);
    }
}

}  // namespace qir::sherpa_api
