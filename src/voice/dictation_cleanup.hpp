#pragma once
// Dictated text tidied by the local model: a transcript from the live recognizer is handed to
// Ollama with a correction instruction, and whatever goes wrong gives the text back unchanged.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::dictation_cleanup {

// The whole exchange with the model, answer included: dictation waits for it.
inline constexpr std::chrono::seconds LIMIT{8};
inline constexpr double TEMPERATURE = 0.1;
inline constexpr int MAX_TOKENS = 100;
extern const std::string_view INSTRUCTION;

// The corrected transcript, or `raw` when the server at `base_url` does not answer, the request
// fails or the answer is empty. Never fails.
std::string clean_transcript(shell::App& app, const std::string& raw, const std::string& base_url);

// Task: raw: the corrected text, or raw unchanged.
Result<nlohmann::json> cleanup_transcript(shell::App& app, const shell::Args& args);

}  // namespace qir::dictation_cleanup
