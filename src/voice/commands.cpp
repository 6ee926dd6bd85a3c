// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "voice/kokoro.hpp"
#include "voice/macos_speech.hpp"
#include "voice/model_downloader.hpp"

namespace qir::voice {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"speech_start", macos_speech::commands::speech_start},
        {"speech_stop", macos_speech::commands::speech_stop},
        {"speech_restart", macos_speech::commands::speech_restart},
        {"get_speech_capabilities", macos_speech::commands::get_speech_capabilities},
        {"speech_transcribe_capture", macos_speech::commands::speech_transcribe_capture},
        {"get_models_dir", model_downloader::commands::get_models_dir},
        {"check_models_status", model_downloader::commands::check_models_status},
        {"download_models", model_downloader::commands::download_models},
        {"kokoro_speak", kokoro::commands::kokoro_speak},
        {"kokoro_list_voices", kokoro::commands::kokoro_list_voices},
        {"kokoro_model_status", kokoro::commands::kokoro_model_status},
    };
    return BINDINGS;
}

}  // namespace qir::voice
