#include "engines/hosted/cloud_llm_wire.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>

namespace qir::cloud_llm {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* PARSE_FAILED = "Failed to parse response: {}";
constexpr const char* API_FAILED = "API request failed: {}";
constexpr const char* EVENT_TOO_DEEP = "an event is nested more than 512 levels deep";
constexpr const char* BAD_ATTACHMENT = "The attachment \"{}\" can't be sent to the model: {}.";
constexpr std::array<std::string_view, 4> IMAGE_TYPES{"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr std::size_t ERROR_MESSAGE_CHARS = 500;

bool is_image(const Attachment& a) { return a.type == "image"; }
bool is_pdf(const Attachment& a) { return a.type == "document" && a.media_type == "application/pdf"; }

// ---- requests ----

ordered_json anthropic_content(const ChatMessage& message) {
    if (message.attachments.empty()) return message.content;
    ordered_json blocks = ordered_json::array();
    for (const Attachment& a : message.attachments) {
        ordered_json source;
        source["type"] = "base64";
        source["media_type"] = a.media_type;
        source["data"] = a.data;
        ordered_json block;
        block["type"] = is_image(a) ? "image" : "document";
        block["source"] = std::move(source);
        blocks.push_back(std::move(block));
    }
    if (!message.content.empty()) blocks.push_back(ordered_json{{"type", "text"}, {"text", message.content}});
    return blocks;
}

ordered_json openai_content(const ChatMessage& message) {
    if (message.attachments.empty()) return message.content;
    ordered_json parts = ordered_json::array();
    if (!message.content.empty()) parts.push_back(ordered_json{{"type", "text"}, {"text", message.content}});
    for (const Attachment& a : message.attachments) {
        std::string data_url = "data:" + a.media_type + ";base64," + a.data;
        if (is_image(a)) {
            parts.push_back(ordered_json{{"type", "image_url"}, {"image_url", ordered_json{{"url", data_url}}}});
        } else {
            parts.push_back(ordered_json{{"type", "file"}, {"file", ordered_json{{"filename", a.name}, {"file_data", data_url}}}});
        }
    }
    return parts;
}

std::string dump(const ordered_json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- stream events ----

Result<json> event_json(std::string_view data) {
    if (!json_depth::within_limit(data)) return fail(fmt::format(PARSE_FAILED, EVENT_TOO_DEEP));
    json value = json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail(fmt::format(PARSE_FAILED, "an event is not JSON"));
    if (!value.is_object()) return fail(fmt::format(PARSE_FAILED, "an event is not a JSON object"));
    return value;
}

// Provider texts cut to a length a message can show, as valid UTF-8.
std::string shown(std::string_view text) { return unicode::lossy_utf8(unicode::first_chars(text, ERROR_MESSAGE_CHARS)); }

const json* object_at(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

std::uint64_t count_at(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::int64_t index_at(const json& object) {
    auto it = object.find("index");
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string described_error(const json& error) {
    std::string type = json_member::text(error, "type").value_or("");
    std::string message = json_member::text(error, "message").value_or("");
    if (message.empty()) message = error.dump(-1, ' ', false, json::error_handler_t::replace);
    return shown(type.empty() ? message : type + ": " + message);
}

}  // namespace

WireFormat wire_format(std::string_view provider_id) { return provider_id == "anthropic" ? WireFormat::Anthropic : WireFormat::OpenAi; }

Result<std::vector<ChatMessage>> inline_text_documents(std::vector<ChatMessage> messages) {
    for (ChatMessage& message : messages) {
        std::vector<Attachment> kept;
        for (Attachment& a : message.attachments) {
            if (is_image(a)) {
                if (std::ranges::find(IMAGE_TYPES, a.media_type) == IMAGE_TYPES.end())
                    return fail(fmt::format(BAD_ATTACHMENT, a.name, "only PNG, JPEG, GIF and WebP images are supported"));
                kept.push_back(std::move(a));
            } else if (is_pdf(a)) {
                kept.push_back(std::move(a));
            } else if (a.type == "document") {
                auto bytes = encoding::base64_decode(a.data);
                if (!bytes) return fail(fmt::format(BAD_ATTACHMENT, a.name, "its data is not base64"));
                if (!unicode::valid_utf8(*bytes)) return fail(fmt::format(BAD_ATTACHMENT, a.name, "it is neither a PDF nor UTF-8 text"));
                if (!message.content.empty()) message.content += "\n\n";
                message.content += wrap_untrusted("attachment:" + a.name, *bytes, DOCUMENT_LIMIT);
            } else {
                return fail(fmt::format(BAD_ATTACHMENT, a.name, "it is neither an image nor a document"));
            }
        }
        message.attachments = std::move(kept);
    }
    return messages;
}

std::string wire_messages(WireFormat format, const std::vector<ChatMessage>& messages, ordered_json& out) {
    out = ordered_json::array();
    std::string system;
    for (const ChatMessage& m : messages) {
        if (format == WireFormat::Anthropic) {
            if (m.role == "system") {
                if (!system.empty()) system += "\n\n";
                system += m.content;
                continue;
            }
            out.push_back(ordered_json{{"role", m.role}, {"content", anthropic_content(m)}});
        } else {
            out.push_back(ordered_json{{"role", m.role}, {"content", openai_content(m)}});
        }
    }
    return system;
}

ordered_json wire_tools(WireFormat format, const std::vector<ToolDefinition>& tools) {
    ordered_json out = ordered_json::array();
    for (const ToolDefinition& tool : tools) {
        ordered_json schema = tool.input_schema && tool.input_schema->is_object() ? ordered_json(*tool.input_schema)
                                                                                   : ordered_json{{"type", "object"}, {"properties", ordered_json::object()}};
        if (format == WireFormat::Anthropic) {
            out.push_back(ordered_json{{"name", tool.name}, {"description", tool.description}, {"input_schema", std::move(schema)}});
        } else {
            ordered_json function{{"name", tool.name}, {"description", tool.description}, {"parameters", std::move(schema)}};
            out.push_back(ordered_json{{"type", "function"}, {"function", std::move(function)}});
        }
    }
    return out;
}

std::string tool_request_body(WireFormat format, std::string_view model, const std::string& system, const ordered_json& messages,
                              const ordered_json& tools) {
    ordered_json body;
    body["model"] = model;
    if (format == WireFormat::Anthropic) {
        body["max_tokens"] = MAX_TOKENS;
        if (!system.empty()) body["system"] = system;
        body["messages"] = messages;
        if (!tools.empty()) body["tools"] = tools;
        body["stream"] = true;
        return dump(body);
    }
    body["messages"] = messages;
    if (!tools.empty()) body["tools"] = tools;
    body["stream"] = true;
    body["stream_options"] = ordered_json{{"include_usage", true}};
    return dump(body);
}

std::string request_body(WireFormat format, std::string_view model, const std::vector<ChatMessage>& messages) {
    ordered_json turns;
    std::string system = wire_messages(format, messages, turns);
    return tool_request_body(format, model, system, turns, ordered_json::array());
}

std::vector<std::string> request_headers(WireFormat format, const std::string& api_key) {
    std::vector<std::string> headers{"Content-Type: application/json", "Accept: text/event-stream"};
    if (format == WireFormat::Anthropic) {
        headers.push_back("x-api-key: " + api_key);
        headers.push_back("anthropic-version: " + std::string(ANTHROPIC_VERSION));
    } else {
        headers.push_back("Authorization: Bearer " + api_key);
    }
    return headers;
}

Result<void> StreamDecoder::on_event(const stream_readers::SseEvent& event, const TextHandler& on_text) {
    if (m_done) return {};
    return m_format == WireFormat::Anthropic ? anthropic(event, on_text) : openai(event, on_text);
}

Result<void> StreamDecoder::anthropic(const stream_readers::SseEvent& event, const TextHandler& on_text) {
    json value = TRY(event_json(event.data));
    std::string type = json_member::text(value, "type").value_or("");
    if (type.empty()) type = event.event;
    if (type == "error") {
        const json* error = object_at(value, "error");
        return fail(fmt::format(API_FAILED, error ? described_error(*error) : std::string("the stream reported an error")));
    }
    if (type == "message_start") {
        const json* message = object_at(value, "message");
        if (const json* usage = message ? object_at(*message, "usage") : nullptr) {
            m_usage.input_tokens = count_at(*usage, "input_tokens");
            m_usage.output_tokens = count_at(*usage, "output_tokens");
            m_usage.reported = true;
        }
    } else if (type == "content_block_start") {
        const json* block = object_at(value, "content_block");
        if (block && json_member::text(*block, "type") == "tool_use") {
            std::int64_t index = index_at(value);
            StreamedToolCall* call = TRY(begin_call(index));  // a repeated index keeps feeding the first call
            call->id = json_member::text(*block, "id").value_or("");
            call->name = json_member::text(*block, "name").value_or("");
        }
    } else if (type == "content_block_delta") {
        const json* delta = object_at(value, "delta");
        std::string kind = delta ? json_member::text(*delta, "type").value_or("") : std::string();
        if (kind == "text_delta") {
            std::string text = json_member::text(*delta, "text").value_or("");
            if (!text.empty()) on_text(text);
        } else if (kind == "input_json_delta") {
            if (StreamedToolCall* call = call_at(index_at(value)))
                TRY_VOID(add_input(*call, json_member::text(*delta, "partial_json").value_or("")));
        } else if (kind == "thinking_delta") {
            std::string text = json_member::text(*delta, "thinking").value_or("");
            if (!text.empty() && m_thinking) m_thinking(text);
        }
    } else if (type == "message_delta") {
        // The output count of message_delta is the running total of the reply.
        if (const json* usage = object_at(value, "usage")) {
            m_usage.output_tokens = count_at(*usage, "output_tokens");
            m_usage.reported = true;
        }
    } else if (type == "message_stop") {
        m_done = true;
    }
    // ping, content_block_stop and signature deltas carry nothing the turn uses.
    return {};
}

StreamedToolCall* StreamDecoder::call_at(std::int64_t index) {
    auto found = m_call_index.find(index);
    return found == m_call_index.end() ? nullptr : &m_calls[found->second];
}

Result<StreamedToolCall*> StreamDecoder::begin_call(std::int64_t index) {
    if (m_calls.size() >= MAX_TOOL_CALLS_PER_REPLY) return fail(fmt::format(fmt::runtime(TOO_MANY_TOOL_CALLS), MAX_TOOL_CALLS_PER_REPLY));
    m_call_index.emplace(index, m_calls.size());  // an index met before keeps its first call
    return &m_calls.emplace_back();
}

Result<void> StreamDecoder::add_input(StreamedToolCall& call, std::string_view piece) {
    if (m_input_bytes + piece.size() > stream_readers::MAX_LINE_BYTES) return fail(std::string(TOOL_INPUT_TOO_LARGE));
    m_input_bytes += piece.size();
    call.arguments += piece;
    return {};
}

Result<void> StreamDecoder::openai(const stream_readers::SseEvent& event, const TextHandler& on_text) {
    if (event.data == "[DONE]") {
        m_done = true;
        return {};
    }
    json value = TRY(event_json(event.data));
    if (const json* error = object_at(value, "error")) return fail(fmt::format(API_FAILED, described_error(*error)));
    if (const json* usage = object_at(value, "usage")) {
        m_usage.input_tokens = count_at(*usage, "prompt_tokens");
        m_usage.output_tokens = count_at(*usage, "completion_tokens");
        m_usage.reported = true;
    }
    auto choices = value.find("choices");
    if (choices == value.end() || !choices->is_array()) return {};
    for (const json& choice : *choices) {
        const json* delta = choice.is_object() ? object_at(choice, "delta") : nullptr;
        if (!delta) continue;
        std::string text = json_member::text(*delta, "content").value_or("");
        if (!text.empty()) on_text(text);
        auto calls = delta->find("tool_calls");
        if (calls == delta->end() || !calls->is_array()) continue;
        // A call arrives in fragments that share its index: the first names it, the rest
        // carry pieces of its arguments.
        for (const json& fragment : *calls) {
            if (!fragment.is_object()) continue;
            std::int64_t index = index_at(fragment);
            StreamedToolCall* call = call_at(index);
            if (!call) call = TRY(begin_call(index));
            if (std::string id = json_member::text(fragment, "id").value_or(""); !id.empty()) call->id = id;
            if (const json* function = object_at(fragment, "function")) {
                std::string name = json_member::text(*function, "name").value_or("");
                if (!name.empty() && call->name.empty()) call->name = name;
                TRY_VOID(add_input(*call, json_member::text(*function, "arguments").value_or("")));
            }
        }
    }
    return {};
}

std::string error_message(std::string_view body) {
    json value = json_depth::parse(body);
    if (!value.is_discarded()) {
        // Anthropic: {"type":"error","error":{...}}; OpenAI: {"error":{...}}; some proxies: a list of those.
        if (value.is_array() && !value.empty()) value = value.front();
        if (value.is_object()) {
            if (const json* error = object_at(value, "error")) return described_error(*error);
            if (auto error = json_member::text(value, "error")) return shown(*error);
        }
    }
    return shown(unicode::trim_white_space(body));
}

}  // namespace qir::cloud_llm
