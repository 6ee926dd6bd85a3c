#pragma once
// Spoken confirmation of sensitive actions: a short phrase the owner says aloud (a verb that
// fits the action, the first words of its description and one random word), checked for the
// enrolled speaker and for the words, and logged once per challenge in `voice_auth_log`.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::voice_auth {

inline constexpr const char* CHALLENGE_EVENT = "voice-auth-challenge";
inline constexpr const char* RESULT_EVENT = "voice-auth-result";
inline constexpr const char* NO_CHALLENGE = "No active challenge or ID mismatch";
inline constexpr double PHRASE_BAR = 0.95;
inline constexpr float SPEAKER_BAR = 0.65f;
inline constexpr int DEFAULT_LOG_LIMIT = 20;

// The last word of a phrase is drawn from these (three occur twice).
extern const std::array<std::string_view, 184> CHALLENGE_WORDS;

struct VoiceChallenge {
    std::string id;  // "vc-" and the creation time in Unix milliseconds
    std::string action_id;
    std::string action_type;
    std::string phrase;  // what the owner must say
};

// The challenge waiting to be spoken; registered without one.
struct VoiceAuthState : Locked<std::optional<VoiceChallenge>> {};

// Absent before the start-up step registered it.
std::shared_ptr<VoiceAuthState> voice_auth_state(shell::App& app);

// The verb a phrase starts with, by what the action type contains (case-sensitive).
std::string_view verb_for(std::string_view action_type);
// The phrase: verb, the description's first three words and `word`, separated by one space.
std::string make_phrase(std::string_view action_type, std::string_view description, std::string_view word);
// The share of the phrase's words found in the transcript (lower-cased, split at white space,
// a word matching at an edit distance of at most 2): 0.0 to 1.0; 0.0 for a phrase without words.
double phrase_match_score(std::string_view phrase, std::string_view transcript);
// Levenshtein distance over Unicode characters.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

// Tasks.
Result<nlohmann::ordered_json> voice_auth_create_challenge(shell::App& app, const shell::Args& args);  // actionId, actionType, description
Result<nlohmann::ordered_json> voice_auth_verify_challenge(shell::App& app, const shell::Args& args);  // challengeId
Result<nlohmann::json> voice_auth_cancel_challenge(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> voice_auth_get_log(shell::App& app, const shell::Args& args);           // limit?

}  // namespace qir::voice_auth
