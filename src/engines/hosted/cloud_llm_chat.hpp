#pragma once
// One hosted completion without tools, as every hosted call goes: the provider's address is
// resolved and checked, every text that leaves is redacted with the user's privacy rules,
// the monthly budget is checked before anything is sent, the reply streams back, and its
// estimated cost is added to the month. Failures never carry the key or other secrets.
#include "core/result.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/cloud_llm_wire.hpp"

#include <cstdint>
#include <functional>
#include <optional>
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
// A reply stream that would grow memory without bound, or a tool input too deep to copy.
inline constexpr std::string_view STREAM_LINE_TOO_LONG =
    "The model's reply was stopped: its stream sent a line or an event longer than 16 MiB.";
inline constexpr std::string_view TOOL_INPUT_TOO_DEEP = "the input of the tool call '{}' is nested more than 512 levels deep";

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

// The hosted chat with tools: the provider's streaming loop runs model requests (at most
// MAX_MODEL_REQUESTS) and the tool calls between them until the model answers without asking
// for tools, a refusal ends the run or the limit is reached. Text streams as "chat-stream",
// each call as "chat-tool-call" / "chat-tool-result", and the turn ends with
// "chat-stream-done". An empty tool list makes it one completion.
Result<std::string> chat_with_provider(shell::App& app, std::vector<ChatMessage> messages, const std::vector<ToolDefinition>& tools,
                                       const CloudProvider& provider, const std::string& api_key, const std::string& conversation_id,
                                       std::stop_token stop);

// The same as one chat turn: the loop runs (and its events stream) also without tools.
Result<std::string> run_hosted_turn(shell::App& app, std::vector<ChatMessage> messages, const std::vector<ToolDefinition>& tools,
                                    const CloudProvider& provider, const std::string& api_key, const std::string& conversation_id,
                                    std::stop_token stop);

inline constexpr std::uint32_t MAX_MODEL_REQUESTS = 25;
inline constexpr std::string_view STEP_LIMIT_NOTE =
    "\n\n[QIR stopped after {} tool steps in one turn to avoid a runaway loop. Ask me to continue if the task isn't finished.]";
inline constexpr std::string_view INTERRUPT_NOTE =
    "[User interrupt — the user sent a message while you were working. Read it, acknowledge it, and adjust your plan if needed.]\n\n{}";
// A screenshot larger than this (base64 characters) is described instead of sent.
inline constexpr std::size_t SCREENSHOT_MAX = 4'500'000;

// The two loops; the messages are ready to send (attachments checked, text redacted).
struct ToolLoopRequest {
    std::string endpoint;
    std::string provider_id;
    std::string model;
    std::string api_key;
    std::string conversation_id;
    std::vector<ChatMessage> messages;
    std::vector<ToolDefinition> tools;
    std::stop_token stop;
};
Result<std::string> anthropic_stream_loop(shell::App& app, const ToolLoopRequest& request);
Result<std::string> openai_stream_loop(shell::App& app, const ToolLoopRequest& request);

// One completion with `prompt` as a single user message. An empty model selects the
// provider's default; "local" and "ollama" use the local engine (setting "ollama_model").
// The current turn's Stop ends it, or `stop` where the caller gives one (a council member
// that is dropped while its turn goes on).
Result<std::string> complete_once(shell::App& app, std::string_view provider_id, std::string_view model, const std::string& prompt);
Result<std::string> complete_once(shell::App& app, std::string_view provider_id, std::string_view model, const std::string& prompt,
                                  std::stop_token stop);

// One completion of `prompt` by the provider that resolve_provider picks for "anthropic"; none
// without a provider, on a failure or for an empty reply. The approval flow's risk audit.
std::optional<std::string> audit_completion(shell::App& app, const std::string& prompt);

// A text from a provider or the transport with the key and other secrets masked, cut to 500
// characters: fit for a log line and the interface.
std::string scrub(std::string_view text, const std::string& api_key);

}  // namespace qir::cloud_llm
