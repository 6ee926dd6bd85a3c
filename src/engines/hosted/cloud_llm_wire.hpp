#pragma once
// The two hosted request and stream formats: the Anthropic messages API and the OpenAI
// chat-completions format (which Google's compatible endpoint and custom endpoints speak).
#include "core/result.hpp"
#include "engines/hosted/stream_readers.hpp"
#include "mcp/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qir::cloud_llm {

// A file attached to a message; `data` is base64. Kinds "image" (png, jpeg, gif, webp) and
// "document" (pdf, or text that is decoded and given to the model fenced as untrusted data).
struct Attachment {
    std::string type;
    std::string media_type;
    std::string data;
    std::string name;
};

// One message of a hosted call: role "system", "user" or "assistant".
struct ChatMessage {
    std::string role;
    std::string content;
    std::vector<Attachment> attachments;
};

enum class WireFormat { Anthropic, OpenAi };
// "anthropic" speaks the messages API; every other provider the chat-completions format.
WireFormat wire_format(std::string_view provider_id);

inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";
inline constexpr int MAX_TOKENS = 4096;
// How much of a text document goes to the model, in characters.
inline constexpr std::size_t DOCUMENT_LIMIT = 100'000;

// Text documents become part of their message's text (fenced as "attachment:{name}"), so that
// redaction sees them; images and PDFs stay attachments. Fails for an attachment that cannot
// be sent.
Result<std::vector<ChatMessage>> inline_text_documents(std::vector<ChatMessage> messages);

// The streaming request: body and headers (the key goes only into a header).
std::string request_body(WireFormat format, std::string_view model, const std::vector<ChatMessage>& messages);
std::vector<std::string> request_headers(WireFormat format, const std::string& api_key);

// ---- the pieces of a turn with tools ----

// The system text of the messages (system messages joined by a blank line) and the other
// messages in the format's wire form, in order. For the chat-completions format the system
// text stays a message of its own at the front and the returned text is empty.
std::string wire_messages(WireFormat format, const std::vector<ChatMessage>& messages, nlohmann::ordered_json& out);
// The tools in the format's wire form.
nlohmann::ordered_json wire_tools(WireFormat format, const std::vector<ToolDefinition>& tools);
// The streaming request of one model step: "tools" only when there are any.
std::string tool_request_body(WireFormat format, std::string_view model, const std::string& system,
                              const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools);
struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    bool reported = false;
};

// The tool calls one model reply may ask for; a reply asking for more fails the turn and
// none of its calls runs (each could ask the owner for an approval). The input of all the
// calls of one reply together is held to the longest line a stream reader holds.
inline constexpr std::size_t MAX_TOOL_CALLS_PER_REPLY = 64;
inline constexpr std::string_view TOO_MANY_TOOL_CALLS =
    "The model's reply asked for more than {} tool calls at once, so none of them was run. Ask for fewer steps at a time.";
inline constexpr std::string_view TOOL_INPUT_TOO_LARGE =
    "The model's reply was stopped: the input of its tool calls grew past 16 MiB, so none of them was run.";

// One tool call the model asked for, put together from its streamed pieces.
struct StreamedToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the input as JSON text, joined from its fragments
};

// Reads one reply stream event by event: text pieces go to the handler as they come; the
// reply is complete once the format's end marker arrived.
class StreamDecoder {
public:
    using TextHandler = std::function<void(std::string_view)>;
    explicit StreamDecoder(WireFormat format) : m_format(format) {}

    // Reasoning text (Anthropic thinking blocks) goes here; dropped when none is set.
    void on_thinking(TextHandler handler) { m_thinking = std::move(handler); }
    // The tool calls of the reply, in the order the model began them.
    const std::vector<StreamedToolCall>& tool_calls() const { return m_calls; }

    // Fails with "API request failed: …" for an error event and "Failed to parse response: …"
    // for an event that is not what the format sends.
    Result<void> on_event(const stream_readers::SseEvent& event, const TextHandler& on_text);
    bool done() const { return m_done; }
    const Usage& usage() const { return m_usage; }

private:
    Result<void> anthropic(const stream_readers::SseEvent& event, const TextHandler& on_text);
    Result<void> openai(const stream_readers::SseEvent& event, const TextHandler& on_text);

    StreamedToolCall* call_at(std::int64_t index);
    // A new call for the stream index, or the failure when the reply asks for too many.
    Result<StreamedToolCall*> begin_call(std::int64_t index);
    // Adds a piece of a call's input, within the reply's input limit.
    Result<void> add_input(StreamedToolCall& call, std::string_view piece);

    WireFormat m_format;
    bool m_done = false;
    Usage m_usage;
    TextHandler m_thinking;
    std::vector<StreamedToolCall> m_calls;
    // Which call each stream index (Anthropic content block, OpenAI tool_calls index) feeds.
    std::unordered_map<std::int64_t, std::size_t> m_call_index;
    std::size_t m_input_bytes = 0;  // of all calls so far
};

// The provider's own message in an error body of either format ("{type}: {message}" when a
// type is given), else the body's text; never longer than 500 characters.
std::string error_message(std::string_view body);

}  // namespace qir::cloud_llm
