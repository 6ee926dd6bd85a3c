#include "engines/hosted/cloud_llm_chat.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cost.hpp"
#include "engines/hosted/http_stream.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "engines/tool_calls/cloud_llm_privacy.hpp"
#include "mcp/mcp.hpp"
#include "protection/redaction.hpp"
#include "shell/app.hpp"
#include "storage/interaction_log.hpp"
#include "storage/model_prices.hpp"
#include "tools/approval_gate.hpp"
#include "turns/chat_turn.hpp"
#include "turns/turn_interrupts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>

namespace qir::cloud_llm {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::cloud_llm";
constexpr const char* INCOMPLETE = "the reply ended before it was complete";
constexpr const char* KEY_NOT_SENDABLE =
    "The stored API key for '{}' can't be sent: it contains spaces or hidden characters. Save it again in Settings → Cloud LLM.";
// The rules that mask secrets in provider and transport texts, whatever the user's privacy rules.
const std::vector<std::string> SECRET_RULES{"api_keys", "passwords", "env_vars"};
constexpr std::size_t SCRUBBED_CHARS = 500;
constexpr double TOKENS_PER_MILLION = 1'000'000.0;
// Without reported usage a token is taken as four bytes of text.
constexpr std::size_t BYTES_PER_TOKEN = 4;

bool header_safe(std::string_view key) {
    for (char c : key)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

bool success(long status) { return status >= 200 && status <= 299; }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether a new step's first text would join the reply so far without any space between.
bool runs_together(std::string_view reply, std::string_view piece) {
    return !reply.empty() && !piece.empty() && !is_space(reply.back()) && !is_space(piece.front());
}

// Every text of the call through the user's privacy rules; one "redaction-applied" event with
// the rules that replaced something, counted over all messages in first-replacement order.
void redact_messages(shell::App& app, std::vector<ChatMessage>& messages, const std::string& conversation_id) {
    auto rules = privacy_rules(app);
    std::vector<redaction::RedactionHit> hits;
    for (ChatMessage& message : messages) {
        auto redacted = redaction::redact(app, message.content, rules);
        message.content = std::move(redacted.text);
        for (const auto& hit : redacted.hits) {
            auto same = std::ranges::find(hits, hit.rule, &redaction::RedactionHit::rule);
            if (same == hits.end()) hits.push_back(hit);
            else same->count += hit.count;
        }
    }
    if (!hits.empty())
        app.emit("redaction-applied", nlohmann::json{{"conversation_id", conversation_id}, {"hits", redaction_hits_json(hits)}});
}

double estimated_cost(const Usage& usage, std::size_t sent_bytes, std::size_t reply_bytes, std::string_view model) {
    std::uint64_t input = usage.input_tokens, output = usage.output_tokens;
    if (!usage.reported) {
        input = (sent_bytes + BYTES_PER_TOKEN - 1) / BYTES_PER_TOKEN;
        output = (reply_bytes + BYTES_PER_TOKEN - 1) / BYTES_PER_TOKEN;
    }
    model_prices::ModelPrice price = model_prices::model_price(model);
    return static_cast<double>(input) * price.input / TOKENS_PER_MILLION + static_cast<double>(output) * price.output / TOKENS_PER_MILLION;
}

Error failed(std::string_view provider_id, const std::string& api_key, std::string_view reason) {
    std::string clean = scrub(reason, api_key);
    log::warn(LOG, "[cloud] {} request failed: {}", provider_id, clean);
    return fail(fmt::format(fmt::runtime(REQUEST_FAILED), clean));
}

// One model request and the provider it goes to.
struct StreamedRequest {
    const http_stream::Request& http;
    WireFormat format;
    std::string_view provider_id;
    const std::string& api_key;
    std::string_view model;
    // What the request sent, in bytes, for the estimate when the provider reports no usage.
    std::size_t sent_bytes = 0;
};

// Sends one request and streams its reply: text pieces to `on_text`, reasoning to
// `on_thinking` when one is given. Once the provider has begun a reply it bills what it
// produced, so the cost is added even when the stream then fails. The tool calls the reply
// asked for come back.
Result<std::vector<StreamedToolCall>> stream_reply(shell::App& app, const StreamedRequest& call, std::stop_token stop,
                                                   const StreamDecoder::TextHandler& on_text,
                                                   StreamDecoder::TextHandler on_thinking = {}) {
    StreamDecoder decoder(call.format);
    if (on_thinking) decoder.on_thinking(std::move(on_thinking));
    stream_readers::SseReader reader;
    std::size_t reply_bytes = 0;
    std::optional<std::string> stream_failure;
    bool accepted = false;
    auto on_piece = [&](std::string_view piece) {
        reply_bytes += piece.size();
        on_text(piece);
    };
    auto sent = http_stream::post(call.http, stop, [&](std::string_view chunk) {
        accepted = true;
        bool more = reader.feed(chunk, [&](const stream_readers::SseEvent& event) {
            auto handled = decoder.on_event(event, on_piece);
            if (!handled) {
                stream_failure = handled.error();
                return false;
            }
            return !decoder.done();
        });
        if (reader.overflowed()) stream_failure = std::string(STREAM_LINE_TOO_LONG);
        return more;
    });
    if (accepted || (sent && success(sent->status)))
        cost::add_cost(app, estimated_cost(decoder.usage(), call.sent_bytes, reply_bytes, call.model), call.model);

    if (!sent) {
        if (sent.error().stopped) return fail(std::string(STOPPED));
        return failed(call.provider_id, call.api_key, sent.error().message);
    }
    if (!success(sent->status))
        return failed(call.provider_id, call.api_key, fmt::format("HTTP {}: {}", sent->status, error_message(sent->error_body)));
    if (stream_failure) {
        std::string clean = scrub(*stream_failure, call.api_key);
        log::warn(LOG, "[cloud] {} request failed: {}", call.provider_id, clean);
        return fail(clean);
    }
    if (!decoder.done()) return failed(call.provider_id, call.api_key, INCOMPLETE);
    for (const StreamedToolCall& asked : decoder.tool_calls())
        if (!json_depth::within_limit(asked.arguments))
            return failed(call.provider_id, call.api_key, fmt::format(fmt::runtime(TOOL_INPUT_TOO_DEEP), asked.name));
    return decoder.tool_calls();
}

}  // namespace

std::string scrub(std::string_view text, const std::string& api_key) {
    std::map<std::string, std::string> secrets;
    if (!api_key.empty()) secrets.emplace("api_key", api_key);
    std::string masked = mcp::redact_secrets(text, secrets);
    masked = redaction::redact_text(masked, SECRET_RULES, {}).text;
    return unicode::lossy_utf8(unicode::first_chars(masked, SCRUBBED_CHARS));
}

Result<std::string> chat_with_provider(shell::App& app, std::vector<ChatMessage> messages, const CloudProvider& provider,
                                       const std::string& api_key, const std::string& conversation_id) {
    return chat_with_provider(app, std::move(messages), provider, api_key, conversation_id,
                              StreamOptions{{}, chat_turn::current_stop_token()});
}

Result<std::string> chat_with_provider(shell::App& app, std::vector<ChatMessage> messages, const CloudProvider& provider,
                                       const std::string& api_key, const std::string& conversation_id, const StreamOptions& options) {
    std::string endpoint = TRY(effective_endpoint(app, provider));
    if (api_key.empty()) return fail(fmt::format(fmt::runtime(NO_API_KEY), provider.id));
    if (!header_safe(api_key)) return fail(fmt::format(KEY_NOT_SENDABLE, provider.id));
    TRY_VOID(cost::check_budget(app));
    std::vector<ChatMessage> prepared = TRY(inline_text_documents(std::move(messages)));
    redact_messages(app, prepared, conversation_id);

    std::string model = provider.model.empty() ? default_model(provider.id) : provider.model;
    WireFormat format = wire_format(provider.id);
    http_stream::Request request{endpoint, request_headers(format, api_key), request_body(format, model, prepared)};

    std::size_t sent_bytes = 0;
    for (const ChatMessage& m : prepared) sent_bytes += m.content.size();
    std::string reply;
    auto on_text = [&](std::string_view piece) {
        reply.append(piece);
        if (options.on_text) options.on_text(piece);
    };
    // No tools were offered, so the reply's tool calls (none) are not read.
    TRY_VOID(stream_reply(app, StreamedRequest{request, format, provider.id, api_key, model, sent_bytes}, options.stop, on_text));
    if (unicode::trim_white_space(reply).empty()) return fail(std::string(EMPTY_RESPONSE));
    return reply;
}

// ---- the tool loops ----

namespace {

using nlohmann::ordered_json;

// What one model request of a turn streamed back.
struct StepReply {
    std::string text;
    std::vector<StreamedToolCall> calls;
};

class TurnLoop {
public:
    TurnLoop(shell::App& app, const ToolLoopRequest& request, WireFormat format)
        : m_app(app), m_request(request), m_format(format), m_state(run_state_new(request.conversation_id)) {
        m_system = wire_messages(format, request.messages, m_messages);
        m_tools = wire_tools(format, request.tools);
        m_rules = privacy_rules(app);
    }

    Result<std::string> run() {
        for (std::uint32_t requests = 0;; ++requests) {
            if (requests >= MAX_MODEL_REQUESTS) {
                std::string note = fmt::format(fmt::runtime(STEP_LIMIT_NOTE), MAX_MODEL_REQUESTS);
                m_reply += note;
                stream(note);
                return finish();
            }
            StepReply step = TRY(request_step());
            if (step.calls.empty()) return finish();
            run_calls(step);
            if (auto sentence = register_denial_for_cli(m_state, m_request.conversation_id, m_reply)) {
                approval_gate::withdraw_for_run(m_app, m_request.conversation_id);
                m_reply += *sentence;
                stream(*sentence);
                return finish();
            }
            auto interrupts = turn_interrupts::take_interrupts(m_request.conversation_id);
            if (!interrupts.empty()) add_interrupt(interrupts);
        }
    }

private:
    void stream(std::string_view text) { m_app.events().emit_reply_piece(m_request.conversation_id, text); }

    Result<StepReply> request_step() {
        TRY_VOID(cost::check_budget(m_app));
        http_stream::Request request{m_request.endpoint, request_headers(m_format, m_request.api_key),
                                     tool_request_body(m_format, m_request.model, m_system, m_messages, m_tools)};
        StepReply step;
        auto on_text = [&](std::string_view piece) {
            // The text of a later step (after a tool call) starts a paragraph of its own:
            // the model writes each step as if it stood alone, so "...for you." and "The
            // note is saved" would otherwise run together.
            if (step.text.empty() && runs_together(m_reply, piece)) {
                std::string joined = "\n\n" + std::string(piece);
                step.text.append(piece);
                m_reply.append(joined);
                stream(joined);
                return;
            }
            step.text.append(piece);
            m_reply.append(piece);
            stream(piece);
        };
        auto on_thinking = [&](std::string_view thinking) {
            m_app.emit("chat-thinking", nlohmann::json{{"conversation_id", m_request.conversation_id}, {"thinking", thinking}});
        };
        StreamedRequest call{request, m_format, m_request.provider_id, m_request.api_key, m_request.model, request.body.size()};
        step.calls = TRY(stream_reply(m_app, call, m_request.stop, on_text, on_thinking));
        for (std::size_t i = 0; i < step.calls.size(); ++i)
            if (step.calls[i].id.empty()) step.calls[i].id = fmt::format("call_{}_{}", m_calls_seen, i);
        m_calls_seen += step.calls.size();
        return step;
    }

    // A tool result leaves the computer like any other text: through the privacy rules.
    std::string redacted(std::string text) {
        auto out = redaction::redact(m_app, text, m_rules);
        if (!out.hits.empty())
            m_app.emit("redaction-applied",
                       nlohmann::json{{"conversation_id", m_request.conversation_id}, {"hits", redaction_hits_json(out.hits)}});
        return std::move(out.text);
    }

    void run_calls(const StepReply& step) {
        std::vector<nlohmann::json> inputs;
        ordered_json assistant_blocks = ordered_json::array();
        ordered_json openai_calls = ordered_json::array();
        if (m_format == WireFormat::Anthropic && !step.text.empty())
            assistant_blocks.push_back(ordered_json{{"type", "text"}, {"text", step.text}});
        for (const StreamedToolCall& call : step.calls) {
            std::string text = call.arguments.empty() ? std::string("{}") : call.arguments;
            nlohmann::json input = json_depth::parse(text);
            inputs.push_back(input);
            ordered_json wire_input = input.is_object() ? ordered_json(input) : ordered_json::object();
            if (m_format == WireFormat::Anthropic) {
                assistant_blocks.push_back(ordered_json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", wire_input}});
            } else {
                ordered_json function{{"name", call.name}, {"arguments", text}};
                openai_calls.push_back(ordered_json{{"id", call.id}, {"type", "function"}, {"function", std::move(function)}});
            }
        }
        if (m_format == WireFormat::Anthropic) {
            m_messages.push_back(ordered_json{{"role", "assistant"}, {"content", std::move(assistant_blocks)}});
        } else {
            ordered_json message{{"role", "assistant"}, {"content", step.text.empty() ? ordered_json(nullptr) : ordered_json(step.text)}};
            message["tool_calls"] = std::move(openai_calls);
            m_messages.push_back(std::move(message));
        }

        ordered_json results = ordered_json::array();  // Anthropic: the blocks of one user message
        std::vector<std::string> images;                // chat-completions: sent after the tool messages
        for (std::size_t i = 0; i < step.calls.size(); ++i) {
            const StreamedToolCall& call = step.calls[i];
            ToolCallOutcome outcome;
            if (!inputs[i].is_object()) {
                std::string text = fmt::format("Error: `{}` was not run: its arguments are not a JSON object. Call it again with an object.", call.name);
                m_app.emit("chat-tool-call", nlohmann::json{{"conversation_id", m_request.conversation_id}, {"tool_name", call.name},
                                                            {"server_id", ""}, {"input", call.arguments}});
                m_app.emit("chat-tool-result", nlohmann::json{{"conversation_id", m_request.conversation_id}, {"tool_name", call.name},
                                                              {"result", text}, {"is_error", true}});
                outcome = {text, true, false};
            } else {
                ToolCallContext context{m_app, m_request.conversation_id, m_request.provider_id, m_state, m_reply, &m_request.tools,
                                        m_format == WireFormat::Anthropic};
                outcome = run_tool_call(context, call.name, inputs[i]);
            }
            ordered_json content;
            if (outcome.image) {
                std::string payload = outcome.for_model.substr(IMAGE_PREFIX.size());
                if (payload.size() <= SCREENSHOT_MAX) {
                    if (m_format == WireFormat::Anthropic) {
                        ordered_json source{{"type", "base64"}, {"media_type", "image/png"}, {"data", payload}};
                        content = ordered_json::array({ordered_json{{"type", "image"}, {"source", std::move(source)}}});
                    } else {
                        content = "Screenshot captured — see the image.";
                        images.push_back(std::move(payload));
                    }
                } else {
                    content = fmt::format("A screenshot was captured but is too large to send ({} KB). Capture a smaller region or "
                                          "describe what you need.",
                                          payload.size() / 1024);
                }
            } else {
                content = redacted(std::move(outcome.for_model));
            }
            if (m_format == WireFormat::Anthropic) {
                ordered_json block{{"type", "tool_result"}, {"tool_use_id", call.id}, {"content", std::move(content)}};
                if (outcome.is_error) block["is_error"] = true;
                results.push_back(std::move(block));
            } else {
                m_messages.push_back(ordered_json{{"role", "tool"}, {"tool_call_id", call.id}, {"content", std::move(content)}});
            }
        }
        if (m_format == WireFormat::Anthropic) {
            m_messages.push_back(ordered_json{{"role", "user"}, {"content", std::move(results)}});
        } else {
            for (std::string& image : images) {
                ordered_json url{{"url", "data:image/png;base64," + image}};
                ordered_json parts = ordered_json::array({ordered_json{{"type", "text"}, {"text", "Here is the screenshot you requested."}},
                                                          ordered_json{{"type", "image_url"}, {"image_url", std::move(url)}}});
                m_messages.push_back(ordered_json{{"role", "user"}, {"content", std::move(parts)}});
            }
        }
    }

    void add_interrupt(const std::vector<std::string>& texts) {
        std::string note = redacted(fmt::format(fmt::runtime(INTERRUPT_NOTE), text::join(texts, "\n\n")));
        // The messages API wants turns to alternate: the note joins the tool results' turn.
        if (m_format == WireFormat::Anthropic && !m_messages.empty() && m_messages.back()["role"] == "user" &&
            m_messages.back()["content"].is_array()) {
            m_messages.back()["content"].push_back(ordered_json{{"type", "text"}, {"text", note}});
        } else {
            m_messages.push_back(ordered_json{{"role", "user"}, {"content", note}});
        }
    }

    Result<std::string> finish() {
        m_app.emit("chat-stream-done", nlohmann::json{{"conversation_id", m_request.conversation_id}, {"full_content", m_reply}});
        interaction_log::log_interaction(m_app, "chat_completion", "conversation", m_request.conversation_id, m_request.provider_id,
                                        nlohmann::json{{"provider", m_request.provider_id}, {"response_len", m_reply.size()}});
        run_end_of_turn_hooks(m_app, m_request.conversation_id, m_reply);
        return m_reply;
    }

    shell::App& m_app;
    const ToolLoopRequest& m_request;
    WireFormat m_format;
    RunState m_state;
    std::string m_system;
    ordered_json m_messages;
    ordered_json m_tools;
    std::vector<std::string> m_rules;
    std::string m_reply;
    std::size_t m_calls_seen = 0;
};

}  // namespace

Result<std::string> anthropic_stream_loop(shell::App& app, const ToolLoopRequest& request) {
    return TurnLoop(app, request, WireFormat::Anthropic).run();
}

Result<std::string> openai_stream_loop(shell::App& app, const ToolLoopRequest& request) {
    return TurnLoop(app, request, WireFormat::OpenAi).run();
}

Result<std::string> chat_with_provider(shell::App& app, std::vector<ChatMessage> messages, const std::vector<ToolDefinition>& tools,
                                       const CloudProvider& provider, const std::string& api_key, const std::string& conversation_id,
                                       std::stop_token stop) {
    if (tools.empty()) return chat_with_provider(app, std::move(messages), provider, api_key, conversation_id, StreamOptions{{}, stop});
    return run_hosted_turn(app, std::move(messages), tools, provider, api_key, conversation_id, std::move(stop));
}

Result<std::string> run_hosted_turn(shell::App& app, std::vector<ChatMessage> messages, const std::vector<ToolDefinition>& tools,
                                    const CloudProvider& provider, const std::string& api_key, const std::string& conversation_id,
                                    std::stop_token stop) {
    ToolLoopRequest request;
    request.endpoint = TRY(effective_endpoint(app, provider));
    if (api_key.empty()) return fail(fmt::format(fmt::runtime(NO_API_KEY), provider.id));
    if (!header_safe(api_key)) return fail(fmt::format(KEY_NOT_SENDABLE, provider.id));
    TRY_VOID(cost::check_budget(app));
    request.messages = TRY(inline_text_documents(std::move(messages)));
    redact_messages(app, request.messages, conversation_id);
    request.provider_id = provider.id;
    request.model = provider.model.empty() ? default_model(provider.id) : provider.model;
    request.api_key = api_key;
    request.conversation_id = conversation_id;
    request.tools = tools;
    request.stop = std::move(stop);
    return wire_format(provider.id) == WireFormat::Anthropic ? anthropic_stream_loop(app, request) : openai_stream_loop(app, request);
}

Result<std::string> complete_once(shell::App& app, std::string_view provider_id, std::string_view model, const std::string& prompt) {
    if (provider_id == "local" || provider_id == "ollama") {
        std::string local_model = model.empty() ? ollama::selected_model(app) : std::string(model);
        return ollama::generate(local_model, prompt, chat_turn::current_stop_token());
    }
    auto key = provider_api_key(provider_id);
    if (!key || key->empty()) return fail(fmt::format(fmt::runtime(NO_API_KEY), provider_id));
    CloudProvider provider{std::string(provider_id), provider_name(provider_id), "",
                           model.empty() ? default_model(provider_id) : std::string(model)};
    return chat_with_provider(app, {ChatMessage{"user", prompt, {}}}, provider, *key, "");
}

std::optional<std::string> audit_completion(shell::App& app, const std::string& prompt) {
    auto provider = resolve_provider(app, "anthropic");
    if (!provider) return std::nullopt;
    auto reply = complete_once(app, provider->id, provider->model, prompt);
    if (!reply || reply->empty()) return std::nullopt;
    return *reply;
}

}  // namespace qir::cloud_llm
