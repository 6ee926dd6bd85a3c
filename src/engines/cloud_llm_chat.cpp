#include "engines/cloud_llm_chat.hpp"

#include "conversation/chat_turn.hpp"
#include "conversation/cost.hpp"
#include "core/unicode.hpp"
#include "engines/cloud_keys.hpp"
#include "engines/cloud_llm_pricing.hpp"
#include "engines/cloud_llm_privacy.hpp"
#include "engines/http_stream.hpp"
#include "engines/ollama.hpp"
#include "mcp/mcp.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "protection/redaction.hpp"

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

double estimated_cost(const Usage& usage, const std::vector<ChatMessage>& sent, const std::string& reply, std::string_view model) {
    std::uint64_t input = usage.input_tokens, output = usage.output_tokens;
    if (!usage.reported) {
        std::size_t bytes = 0;
        for (const ChatMessage& m : sent) bytes += m.content.size();
        input = (bytes + BYTES_PER_TOKEN - 1) / BYTES_PER_TOKEN;
        output = (reply.size() + BYTES_PER_TOKEN - 1) / BYTES_PER_TOKEN;
    }
    ModelPrice price = model_price(model);
    return static_cast<double>(input) * price.input / TOKENS_PER_MILLION + static_cast<double>(output) * price.output / TOKENS_PER_MILLION;
}

Error failed(std::string_view provider_id, const std::string& api_key, std::string_view reason) {
    std::string clean = scrub(reason, api_key);
    log::warn(LOG, "[cloud] {} request failed: {}", provider_id, clean);
    return fail(fmt::format(fmt::runtime(REQUEST_FAILED), clean));
}

}  // namespace

std::string scrub(std::string_view text, const std::string& api_key) {
    std::map<std::string, std::string> secrets;
    if (!api_key.empty()) secrets.emplace("api_key", api_key);
    std::string masked = mcp::redact_secrets(text, secrets);
    masked = redaction::redact_text(masked, SECRET_RULES, {}).text;
    std::size_t at = 0;
    for (std::size_t chars = 0; at < masked.size() && chars < SCRUBBED_CHARS; ++chars) at += unicode::decode_at(masked, at).length;
    return unicode::lossy_utf8(std::string_view(masked).substr(0, at));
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

    StreamDecoder decoder(format);
    stream_readers::SseReader reader;
    std::string reply;
    std::optional<std::string> stream_failure;
    bool accepted = false;  // the provider began a reply: it bills what it produced
    auto on_text = [&](std::string_view piece) {
        reply.append(piece);
        if (options.on_text) options.on_text(piece);
    };
    auto sent = http_stream::post(request, options.stop, [&](std::string_view chunk) {
        accepted = true;
        return reader.feed(chunk, [&](const stream_readers::SseEvent& event) {
            auto handled = decoder.on_event(event, on_text);
            if (!handled) {
                stream_failure = handled.error();
                return false;
            }
            return !decoder.done();
        });
    });
    if (accepted || (sent && success(sent->status))) cost::add_cost(app, estimated_cost(decoder.usage(), prepared, reply, model), model);

    if (!sent) {
        if (sent.error().stopped) return fail(std::string(STOPPED));
        return failed(provider.id, api_key, sent.error().message);
    }
    if (!success(sent->status)) return failed(provider.id, api_key, fmt::format("HTTP {}: {}", sent->status, error_message(sent->error_body)));
    if (stream_failure) {
        std::string clean = scrub(*stream_failure, api_key);
        log::warn(LOG, "[cloud] {} request failed: {}", provider.id, clean);
        return fail(clean);
    }
    if (!decoder.done()) return failed(provider.id, api_key, INCOMPLETE);
    if (unicode::trim_white_space(reply).empty()) return fail(std::string(EMPTY_RESPONSE));
    return reply;
}

Result<std::string> complete_once(shell::App& app, std::string_view provider_id, std::string_view model, const std::string& prompt) {
    if (provider_id == "local" || provider_id == "ollama") {
        std::string local_model(model);
        if (local_model.empty()) local_model = settings::get_string(app, "ollama_model").value_or("");
        if (local_model.empty()) local_model = OLLAMA_DEFAULT_MODEL;
        return ollama::generate(local_model, prompt, chat_turn::current_stop_token());
    }
    auto key = provider_api_key(provider_id);
    if (!key || key->empty()) return fail(fmt::format(fmt::runtime(NO_API_KEY), provider_id));
    CloudProvider provider{std::string(provider_id), provider_name(provider_id), "",
                           model.empty() ? default_model(provider_id) : std::string(model)};
    return chat_with_provider(app, {ChatMessage{"user", prompt, {}}}, provider, *key, "");
}

}  // namespace qir::cloud_llm
