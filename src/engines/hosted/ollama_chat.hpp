#pragma once
// One chat turn of the local engine, to its end: the conversation streams to the Ollama
// server's chat endpoint, text and reasoning go to the interface as they arrive, each tool the
// model asks for passes the same per-call steps as a hosted turn's (cloud_llm::run_tool_call:
// policy, schema, folders, approval, execution, trace, fencing), the results go back to the
// model, and the loop repeats until the model answers without tools, a refusal ends the run,
// or the step limit is reached.
#include "core/result.hpp"
#include "mcp/tool_definition.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::ollama {

// One message the caller prepares: role "system", "user" or "assistant"; images are base64
// without a data-URL prefix.
struct OllamaChatMessage {
    std::string role;
    std::string content;
    std::vector<std::string> images;
};

inline constexpr std::chrono::seconds CHAT_TOTAL_LIMIT{600};  // one whole request
inline constexpr std::chrono::seconds CHAT_IDLE_LIMIT{120};   // between pieces of a reply

inline constexpr std::string_view STREAM_REQUEST_FAILED = "Ollama stream request failed: {}";
inline constexpr std::string_view NOT_PULLED = "The local model '{}' isn't pulled. Download it in Settings → Local Engine.";
inline constexpr std::string_view HTTP_FAILED = "Ollama returned HTTP {}: {}";
inline constexpr std::string_view STOPPED_RESPONDING = "Ollama stopped responding. The model may be too large for available memory.";
inline constexpr std::string_view STREAM_READ_ERROR = "Stream read error: {}";
// A stream whose body ended before its closing line ("done": true).
inline constexpr std::string_view INCOMPLETE = "the reply ended before it was complete";
// A line of the stream that is no chat record, with the reader's message; a line that is the
// server's own error report ends the turn with SERVER_ERROR and the server's text.
inline constexpr std::string_view UNREADABLE_LINE = "Ollama sent a reply that could not be read: {}";
inline constexpr std::string_view SCREENSHOT_SENT = "Screenshot captured — see the image.";
inline constexpr std::string_view SCREENSHOT_FOLLOW_UP = "Here is the screenshot you requested.";

// The whole reply text (not trimmed), or the failure text; after a failure the events already
// sent stay sent and no "chat-stream-done" follows. Runs under the current turn's stop.
Result<std::string> run_chat_turn(const std::vector<OllamaChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                  shell::App& app, const std::string& model, const std::string& conversation_id);
// The same against the server at `base_url`, ended by `stop`.
Result<std::string> run_chat_turn_at(const std::string& base_url, const std::vector<OllamaChatMessage>& messages,
                                     const std::vector<ToolDefinition>& tools, shell::App& app, const std::string& model,
                                     const std::string& conversation_id, std::stop_token stop);

}  // namespace qir::ollama
