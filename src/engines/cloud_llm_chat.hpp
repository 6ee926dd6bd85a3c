#pragma once
// One hosted completion without tools, as every hosted call goes: the provider's address is
// resolved and checked, every text that leaves is redacted with the user's privacy rules,
// the monthly budget is checked before anything is sent, the reply streams back, and its
// estimated cost is added to the month. Failures never carry the key or other secrets.
#include "core/result.hpp"
#include "engines/cloud_llm_providers.hpp"
#include "engines/cloud_llm_wire.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::cloud_llm {

inline constexpr std::string_view NO_API_KEY = "No API key configured for '{}'";
inline constexpr std::string_view REQUEST_FAILED = "API request failed: {}";
inline constexpr std::string_view EMPTY_RESPONSE = "Empty response from API";
inline constexpr std::string_view STOPPED = "Stopped.";
// The local engine's model when no model is given and the setting "ollama_model" is empty.
inline constexpr std::string_view OLLAMA_DEFAULT_MODEL = "qwen3.5:9b";

struct StreamOptions {
    // Each piece of reply text as it arrives (the chat turn streams it to the interface).
    std::function<void(std::string_view)> on_text;
    // Ends the request; outside a turn nothing stops it, inside one the turn's stop does.
    std::stop_token stop;
};

// The final assistant text of one hosted chat, or the failure text. `conversation_id` names the
// run in the "redaction-applied" event. Options default to no streaming and the current turn's stop.
Result<std::string> chat_with_provider(shell::App& app, std::vector<ChatMessage> messages, const CloudProvider& provider,
                                       const std::string& api_key, const std::string& conversation_id);
Result<std::string> chat_with_provider(shell::App& app, std::vector<ChatMessage> messages, const CloudProvider& provider,
                                       const std::string& api_key, const std::string& conversation_id,
                                       const StreamOptions& options);

// One completion with `prompt` as a single user message. An empty model selects the
// provider's default; "local" and "ollama" use the local engine (setting "ollama_model").
Result<std::string> complete_once(shell::App& app, std::string_view provider_id, std::string_view model, const std::string& prompt);

// A text from a provider or the transport with the key and other secrets masked, cut to 500
// characters: fit for a log line and the interface.
std::string scrub(std::string_view text, const std::string& api_key);

}  // namespace qir::cloud_llm
