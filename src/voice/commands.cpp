// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "voice/dictation_cleanup.hpp"
#include "voice/kokoro.hpp"
#include "voice/macos_speech.hpp"
#include "voice/model_downloader.hpp"
#include "voice/speaker_id.hpp"
#include "voice/stt.hpp"
#include "voice/tts.hpp"
#include "voice/voice_auth.hpp"
#include "voice/voice_profile.hpp"

namespace qir::voice {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"speech_start", macos_speech::commands::speech_start},
        {"speech_stop", macos_speech::commands::speech_stop},
        {"speech_restart", macos_speech::commands::speech_restart},
        {"get_speech_capabilities", macos_speech::commands::get_speech_capabilities},
        {"speech_start_capture", stt::commands::speech_start_capture},
        {"speech_stop_capture", stt::commands::speech_stop_capture},
        {"speech_transcribe_capture", macos_speech::commands::speech_transcribe_capture},
        {"voice_auth_create_challenge", voice_auth::commands::voice_auth_create_challenge},
        {"voice_auth_verify_challenge", voice_auth::commands::voice_auth_verify_challenge},
        {"voice_auth_cancel_challenge", voice_auth::commands::voice_auth_cancel_challenge},
        {"voice_auth_get_log", voice_auth::commands::voice_auth_get_log},
        {"cleanup_transcript", dictation_cleanup::commands::cleanup_transcript},
        {"voice_list_samples", voice_profile::commands::voice_list_samples},
        {"voice_delete_sample", voice_profile::commands::voice_delete_sample},
        {"voice_get_status", voice_profile::commands::voice_get_status},
        {"voice_create_voiceprint", voice_profile::commands::voice_create_voiceprint},
        {"voice_clear_profile", voice_profile::commands::voice_clear_profile},
        {"voice_record_sample", voice_profile::commands::voice_record_sample},
        {"voice_stop_recording", voice_profile::commands::voice_stop_recording},
        {"voice_play_sample", voice_profile::commands::voice_play_sample},
        {"verify_speaker_now", speaker_id::commands::verify_speaker_now},
        {"verify_speaker_continuous", speaker_id::commands::verify_speaker_continuous},
        {"create_neural_embedding", speaker_id::commands::create_neural_embedding},
        {"speaker_id_status", speaker_id::commands::speaker_id_status},
        {"get_models_dir", model_downloader::commands::get_models_dir},
        {"check_models_status", model_downloader::commands::check_models_status},
        {"download_models", model_downloader::commands::download_models},
        {"tts_speak", tts::commands::tts_speak},
        {"tts_clone_voice", tts::commands::tts_clone_voice},
        {"kokoro_speak", kokoro::commands::kokoro_speak},
        {"kokoro_list_voices", kokoro::commands::kokoro_list_voices},
        {"kokoro_model_status", kokoro::commands::kokoro_model_status},
    };
    return BINDINGS;
}

}  // namespace qir::voice
