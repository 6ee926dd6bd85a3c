// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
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
        {"speech_start", macos_speech::speech_start},
        {"speech_stop", macos_speech::speech_stop},
        {"speech_restart", macos_speech::speech_restart},
        {"get_speech_capabilities", macos_speech::get_speech_capabilities},
        {"speech_start_capture", stt::speech_start_capture},
        {"speech_stop_capture", stt::speech_stop_capture},
        {"speech_transcribe_capture", macos_speech::speech_transcribe_capture},
        {"voice_auth_create_challenge", voice_auth::voice_auth_create_challenge},
        {"voice_auth_verify_challenge", voice_auth::voice_auth_verify_challenge},
        {"voice_auth_cancel_challenge", voice_auth::voice_auth_cancel_challenge},
        {"voice_auth_get_log", voice_auth::voice_auth_get_log},
        {"cleanup_transcript", dictation_cleanup::cleanup_transcript},
        {"voice_list_samples", voice_profile::voice_list_samples},
        {"voice_delete_sample", voice_profile::voice_delete_sample},
        {"voice_get_status", voice_profile::voice_get_status},
        {"voice_create_voiceprint", voice_profile::voice_create_voiceprint},
        {"voice_clear_profile", voice_profile::voice_clear_profile},
        {"voice_record_sample", voice_profile::voice_record_sample},
        {"voice_stop_recording", voice_profile::voice_stop_recording},
        {"voice_play_sample", voice_profile::voice_play_sample},
        {"verify_speaker_now", speaker_id::verify_speaker_now},
        {"verify_speaker_continuous", speaker_id::verify_speaker_continuous},
        {"create_neural_embedding", speaker_id::create_neural_embedding},
        {"speaker_id_status", speaker_id::speaker_id_status},
        {"get_models_dir", model_downloader::get_models_dir},
        {"check_models_status", model_downloader::check_models_status},
        {"download_models", model_downloader::download_models},
        {"tts_speak", tts::tts_speak},
        {"tts_clone_voice", tts::tts_clone_voice},
        {"kokoro_speak", kokoro::kokoro_speak},
        {"kokoro_list_voices", kokoro::kokoro_list_voices},
        {"kokoro_model_status", kokoro::kokoro_model_status},
    };
    return BINDINGS;
}

}  // namespace qir::voice
