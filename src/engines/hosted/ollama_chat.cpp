#include "engines/hosted/ollama_chat.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/http_stream.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/hosted/stream_readers.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "shell/app.hpp"
#include "shell/event_fanout.hpp"
#include "shell/http_exchange.hpp"
#include "storage/interaction_log.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"
#include "turns/turn_interrupts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace qir::ollama {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* PROVIDER = "ollama";

ordered_json wire_message(const OllamaChatMessage& message) {
    ordered_json out{{"role", message.role}, {"content", message.content}};
    if (!message.images.empty()) out["images"] = message.images;
    return out;
}

ordered_json wire_tool(const ToolDefinition& tool) {
    ordered_json parameters = tool.input_schema ? ordered_json(*tool.input_schema) : ordered_json(nullptr);
    return ordered_json{{"type", "function"},
                        {"function", ordered_json{{"name", tool.name}, {"description", tool.description}, {"parameters", std::move(parameters)}}}};
}

class LocalTurn {
public:
    LocalTurn(shell::App& app, std::string base_url, std::string model, std::string conversation_id, std::stop_token stop)
        : m_app(app),
          m_base_url(std::move(base_url)),
          m_model(std::move(model)),
          m_conversation(std::move(conversation_id)),
          m_stop(std::move(stop)),
          m_state(cloud_llm::run_state_new(m_conversation)) {}

    Result<std::string> run(const std::vector<OllamaChatMessage>& messages, const std::vector<ToolDefinition>& tools) {
        for (const OllamaChatMessage& message : messages) m_messages.push_back(wire_message(message));
        for (const ToolDefinition& tool : tools) m_tools.push_back(wire_tool(tool));

        for (std::uint32_t steps = 0;; ++steps) {
            if (steps >= cloud_llm::MAX_MODEL_REQUESTS) {
                std::string note = fmt::format(fmt::runtime(cloud_llm::STEP_LIMIT_NOTE), cloud_llm::MAX_MODEL_REQUESTS);
                m_reply += note;
                stream(note);
                return finish();
            }
            std::vector<OllamaToolFunction> calls = TRY(request_step());
            if (calls.empty()) return finish();
            run_calls(calls);
            if (auto sentence = cloud_llm::register_denial_for_cli(m_state, m_conversation, m_reply)) {
                approval_gate::withdraw_for_run(m_app, m_conversation);
                m_reply += *sentence;
                stream(*sentence);
                return finish();
            }
            auto interrupts = turn_interrupts::take_interrupts(m_conversation);
            if (!interrupts.empty()) {
                std::string note = fmt::format(fmt::runtime(cloud_llm::INTERRUPT_NOTE), text::join(interrupts, "\n\n"));
                m_messages.push_back(ordered_json{{"role", "user"}, {"content", std::move(note)}});
            }
        }
    }

private:
    void stream(std::string_view text) {
        m_app.events().emit_reply_piece(m_conversation, text);
    }

    // One model request, its reply streamed to the interface; the tool calls it asked for.
    Result<std::vector<OllamaToolFunction>> request_step() {
        ordered_json body{{"model", m_model}, {"messages", m_messages}, {"stream", true}};
        if (!m_tools.empty()) body["tools"] = m_tools;
        log::info(LOG_TARGET, "[ollama] sending chat request to model {}", m_model);

        http_stream::Request request;
        request.url = m_base_url + "/api/chat";
        request.headers = {"Content-Type: application/json"};
        request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
        request.idle_limit = CHAT_IDLE_LIMIT;
        request.total_limit = CHAT_TOTAL_LIMIT;
        request.idle_after_reply = true;
        // The pieces of one network read reach the page in one write.
        shell::EventFanout::HeldWrites held;
        request.before_wait = [&held] { held.flush(); };

        std::vector<OllamaToolFunction> calls;
        stream_readers::JsonLinesReader reader;
        // Why the reply was cut off: a line the server marked as its error, a line that is no
        // chat record, too many tool calls.
        std::optional<std::string> broken;
        bool done = false;
        // A line whose done is true ends what its piece of the body still carries.
        bool rest_of_piece_ignored = false;
        // Made once: each piece of the body is handed to the reader with it.
        const stream_readers::JsonLinesReader::Handler on_line = [&](std::string_view line) {
            if (rest_of_piece_ignored) return true;
            // Nearly every line is valid UTF-8 already and is read where it lies.
            auto chunk = unicode::valid_utf8(line) ? read_stream_chunk(line) : read_stream_chunk(unicode::lossy_utf8(line));
            if (!chunk) broken = fmt::format(fmt::runtime(UNREADABLE_LINE), chunk.error());
            else if (chunk->error) broken = fmt::format(fmt::runtime(SERVER_ERROR), *chunk->error);
            else if (chunk->message && calls.size() + chunk->message->tool_calls.size() > cloud_llm::MAX_TOOL_CALLS_PER_REPLY)
                broken = fmt::format(fmt::runtime(cloud_llm::TOO_MANY_TOOL_CALLS), cloud_llm::MAX_TOOL_CALLS_PER_REPLY);
            if (broken) return false;
            if (chunk->message) take(*chunk->message, calls);
            if (chunk->done) done = rest_of_piece_ignored = true;
            return true;
        };
        auto sent = http_stream::post(request, m_stop, [&](std::string_view piece) {
            rest_of_piece_ignored = false;
            return reader.feed(piece, on_line);
        });
        if (!sent) {
            const http_stream::Failure& failure = sent.error();
            if (failure.stopped) return fail(std::string(cloud_llm::STOPPED));
            if (failure.idle) {
                log::error(LOG_TARGET, "[ollama] stream timed out — no data for {}s", CHAT_IDLE_LIMIT.count());
                return fail(std::string(STOPPED_RESPONDING));
            }
            if (!failure.replied) {
                log::error(LOG_TARGET, "[ollama] chat request failed: {}", failure.message);
                return fail(fmt::format(fmt::runtime(STREAM_REQUEST_FAILED), failure.message));
            }
            return fail(fmt::format(fmt::runtime(STREAM_READ_ERROR), failure.message));
        }
        if (sent->status == 404) return fail(fmt::format(fmt::runtime(NOT_PULLED), m_model));
        if (sent->status < 200 || sent->status > 299) {
            std::string said(unicode::trim_white_space(unicode::lossy_utf8(sent->error_body)));
            return fail(fmt::format(fmt::runtime(HTTP_FAILED), shell::http_exchange::status_text(sent->status), said));
        }
        rest_of_piece_ignored = false;
        (void)reader.finish(on_line);  // what it met is in `broken` and `done`
        if (reader.overflowed()) return fail(std::string(cloud_llm::STREAM_LINE_TOO_LONG));
        if (broken) {
            log::error(LOG_TARGET, "[ollama] chat reply failed: {}", *broken);
            return fail(*broken);
        }
        if (!done) return fail(fmt::format(fmt::runtime(STREAM_READ_ERROR), INCOMPLETE));
        return calls;
    }

    void take(const OllamaStreamMessage& message, std::vector<OllamaToolFunction>& calls) {
        if (message.thinking && !message.thinking->empty())
            m_app.emit("chat-thinking", json{{"conversation_id", m_conversation}, {"thinking", *message.thinking}});
        if (message.content && !message.content->empty()) {
            m_reply += *message.content;
            stream(*message.content);
        }
        for (const OllamaToolFunction& call : message.tool_calls) calls.push_back(call);
    }

    void run_calls(const std::vector<OllamaToolFunction>& calls) {
        // The text the model streamed in this step is already in the reply; the message that
        // asks for the tools carries none.
        ordered_json asked = ordered_json::array();
        for (const OllamaToolFunction& call : calls)
            asked.push_back(ordered_json{{"function", ordered_json{{"name", call.name}, {"arguments", ordered_json(call.arguments)}}}});
        m_messages.push_back(ordered_json{{"role", "assistant"}, {"content", ""}, {"tool_calls", std::move(asked)}});

        for (const OllamaToolFunction& call : calls) {
            cloud_llm::ToolCallContext context{m_app, m_conversation, PROVIDER, m_state, m_reply};
            cloud_llm::ToolCallOutcome outcome = cloud_llm::run_tool_call(context, call.name, call.arguments);
            if (!outcome.image) {
                m_messages.push_back(ordered_json{{"role", "tool"}, {"content", std::move(outcome.for_model)}});
                continue;
            }
            std::string payload = outcome.for_model.substr(cloud_llm::IMAGE_PREFIX.size());
            if (payload.size() > cloud_llm::SCREENSHOT_MAX) {
                m_messages.push_back(ordered_json{
                    {"role", "tool"},
                    {"content", fmt::format("A screenshot was captured but is too large to send ({} KB). Capture a smaller region or "
                                            "describe what you need.",
                                            payload.size() / 1024)}});
                continue;
            }
            m_messages.push_back(ordered_json{{"role", "tool"}, {"content", SCREENSHOT_SENT}});
            m_messages.push_back(ordered_json{{"role", "user"}, {"content", SCREENSHOT_FOLLOW_UP}, {"images", ordered_json::array({std::move(payload)})}});
        }
    }

    Result<std::string> finish() {
        m_app.emit("chat-stream-done", json{{"conversation_id", m_conversation}, {"full_content", m_reply}});
        interaction_log::log_interaction(m_app, "chat_completion", "conversation", m_conversation, PROVIDER,
                                        json{{"provider", PROVIDER}, {"response_len", m_reply.size()}});
        return m_reply;
    }

    shell::App& m_app;
    std::string m_base_url;
    std::string m_model;
    std::string m_conversation;
    std::stop_token m_stop;
    cloud_llm::RunState m_state;
    ordered_json m_messages = ordered_json::array();
    ordered_json m_tools = ordered_json::array();
    std::string m_reply;
};

}  // namespace

Result<std::string> run_chat_turn(const std::vector<OllamaChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                  shell::App& app, const std::string& model, const std::string& conversation_id) {
    return run_chat_turn_at(std::string(BASE_URL), messages, tools, app, model, conversation_id, chat_turn::current_stop_token());
}

Result<std::string> run_chat_turn_at(const std::string& base_url, const std::vector<OllamaChatMessage>& messages,
                                     const std::vector<ToolDefinition>& tools, shell::App& app, const std::string& model,
                                     const std::string& conversation_id, std::stop_token stop) {
    return LocalTurn(app, base_url, model, conversation_id, std::move(stop)).run(messages, tools);
}

}  // namespace qir::ollama
