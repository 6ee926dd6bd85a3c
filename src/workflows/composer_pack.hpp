#pragma once
// The composer's second half: a stopped session becomes a prompt, the model's reply a
// generated pack, and a generated pack an installed one.
#include "workflows/composer.hpp"

namespace qir::composer {

// Strict readers of whole texts: a missing or repeated field of a record, a wrong type or
// trailing text is refused with the reader's description.
Result<GeneratedSkillPack> read_generated_pack(std::string_view text);
Result<ComposerSession> read_session(std::string_view text);
// A recorder session as the interface hands it back: "ended_at" may be missing or null and
// members it does not know are skipped.
Result<recorder::RecordingSession> read_recording_session(std::string_view text);
nlohmann::ordered_json generated_pack_json(const GeneratedSkillPack& pack);

// The prompt that asks a model for a pack, from the session and the engine's tools.
std::string generation_prompt(const ComposerSession& session, const std::vector<std::pair<std::string, std::string>>& tools);
// The JSON text of a model's reply by the fence and brace rules; none when there is no span.
std::optional<std::string> extract_pack_json(std::string_view reply);

// Bodies of "composer_generate" {sessionJson} and "composer_save" {packJson}.
Result<nlohmann::ordered_json> composer_generate(shell::App& app, const shell::Args& args);
Result<nlohmann::json> composer_save(shell::App& app, const shell::Args& args);

}  // namespace qir::composer
