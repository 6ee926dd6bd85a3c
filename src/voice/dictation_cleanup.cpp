#include "voice/dictation_cleanup.hpp"

#include "core/log.hpp"
#include "engines/hosted/ollama.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::dictation_cleanup {

const std::string_view INSTRUCTION =
    "You are a speech-to-text correction assistant. The following text was transcribed by a streaming STT model and may contain "
    "errors — dropped word beginnings, mangled proper nouns, filler artifacts, or misheard words.\n"
    "Fix the transcription to reflect what the user most likely said. Output ONLY the corrected text, nothing else. Keep it as a "
    "natural spoken command.\n"
    "If the text is already correct or you're unsure, output it unchanged.\n"
    "\n"
    "Raw transcript: ";

namespace {

constexpr std::string_view LOG = "qir_desktop_lib::stt_cleanup";
constexpr const char* CORRECTED_LOG = "[stt-cleanup] '{}' → '{}'";
constexpr const char* FAILED_LOG = "[stt-cleanup] failed, using raw: {}";

}  // namespace

std::string clean_transcript(shell::App& app, const std::string& raw, const std::string& base_url) {
    std::string model = ollama::selected_model(app);
    if (!ollama::is_running_at(base_url)) return raw;
    ollama::GenerateOptions options{.temperature = TEMPERATURE, .num_predict = MAX_TOKENS, .limit = LIMIT};
    auto answer = ollama::generate_at(base_url, model, std::string(INSTRUCTION) + raw, {}, options);
    if (!answer) {
        log::warn(LOG, FAILED_LOG, answer.error());
        return raw;
    }
    // The answer comes trimmed; nothing left means nothing usable.
    if (answer->empty()) return raw;
    if (*answer != raw) log::info(LOG, CORRECTED_LOG, raw, *answer);
    return *answer;
}

Result<nlohmann::json> cleanup_transcript(shell::App& app, const shell::Args& args) {
    std::string raw = TRY(args.text("raw"));
    return dictation_cleanup::clean_transcript(app, raw, std::string(ollama::BASE_URL));
}

}  // namespace qir::dictation_cleanup
