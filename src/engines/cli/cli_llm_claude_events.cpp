#include "engines/cli/cli_llm_claude_events.hpp"

#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_claude_args.hpp"
#include "engines/tool_calls/denials.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <array>

namespace qir::cli_llm {
namespace {

using nlohmann::json;

constexpr std::string_view GATEWAY_PREFIX_UNDERSCORED = "mcp__qir_gateway__";
// The reason sentences of the approval gate's refusal text, by reason code.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 3> REFUSAL_REASONS{{
    {"approval was not given before the request expired, which counts as a refusal", 1},
    {"another action is still waiting for the user's approval, and nothing else may start until it is answered", 2},
    {"the run was stopped before it was approved, so the request was cancelled", 3},
}};

const json* member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text_of(const json& object, std::string_view name) { return json_member::text(object, name); }

const json& content_of(const json& event) {
    static const json EMPTY = json::array();
    const json* message = member(event, "message");
    const json* content = message ? member(*message, "content") : nullptr;
    return content && content->is_array() ? *content : EMPTY;
}

bool is_type(const json& item, std::string_view type) { return text_of(item, "type") == type; }

std::string first_chars(std::string_view text, std::size_t chars) { return std::string(unicode::first_chars(text, chars)); }

void take_session(ClaudeStreamState& state, const json& event) {
    if (state.session_id) return;
    state.session_id = text_of(event, "session_id");
}

std::string_view skip_white(std::string_view text) {
    std::size_t at = 0;
    while (std::size_t blank = unicode::white_space_at(text, at)) at += blank;
    return text.substr(at);
}

bool is_blank_end(std::string_view text) {
    std::size_t at = text.size();
    // The last character: step back over continuation bytes.
    while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) --at;
    return at > 0 && unicode::white_space_at(text, at - 1) > 0;
}

// The policy check of the start: violations, or none.
std::vector<std::string> policy_violations(ClaudeStreamState& state, const json& event) {
    auto type = text_of(event, "type");
    if ((type == "user" || type == "assistant") && !state.init_seen) return {"<model output before the CLI reported its tools>"};
    if (type != "system" || text_of(event, "subtype") != "init") return {};
    state.init_seen = true;
    std::string expected = state.writable ? "acceptEdits" : "dontAsk";
    auto mode = text_of(event, "permissionMode");
    if (!mode) return {"<init event without a permission mode>"};
    if (*mode != expected) return {fmt::format("<permission mode {}, expected {}>", *mode, expected)};
    const json* tools = member(event, "tools");
    if (!tools || !tools->is_array()) return {"<init event without a tool list>"};
    return unexpected_init_tools(*tools, state.writable);
}

struct RefusedNative {
    std::string name;
    std::string summary;
};

std::vector<RefusedNative> refused_native_tools(const ClaudeStreamState& state, const json& event) {
    std::vector<RefusedNative> refused;
    auto type = text_of(event, "type");
    static const json EMPTY_INPUT;
    if (type == "assistant") {
        for (const json& item : content_of(event)) {
            if (!is_type(item, "tool_use")) continue;
            auto name = text_of(item, "name");
            if (!name || claude_tool_allowed(state.writable, *name)) continue;
            const json* input = member(item, "input");
            refused.push_back({first_chars(*name, 100), tool_input_summary(input ? *input : EMPTY_INPUT)});
        }
    } else if (type == "result") {
        const json* denials = member(event, "permission_denials");
        if (denials && denials->is_array())
            for (const json& item : *denials) {
                const json* input = member(item, "tool_input");
                refused.push_back({first_chars(text_of(item, "tool_name").value_or("unknown"), 100),
                                   tool_input_summary(input ? *input : EMPTY_INPUT)});
            }
    }
    return refused;
}

void add_text(ClaudeStreamState& state, const std::string& text, const StreamSinks& sinks) {
    std::string content;
    if (!state.reply.empty() && !is_blank_end(state.reply) && unicode::white_space_at(text, 0) == 0) content = "\n\n";
    content += text;
    state.reply += content;
    if (sinks.text) sinks.text(content);
}

bool mentions_session_gone(const json& event) {
    const json* errors = member(event, "errors");
    if (!errors || !errors->is_array()) return false;
    for (const json& error : *errors)
        if (error.is_string() && error.get_ref<const std::string&>().find(SESSION_GONE) != std::string::npos) return true;
    return false;
}

}  // namespace

StreamSinks app_stream_sinks(shell::App& app, const std::string& conversation_key) {
    StreamSinks sinks;
    sinks.text = [&app, conversation_key](const std::string& content) {
        nlohmann::ordered_json payload;
        payload["conversation_id"] = conversation_key;
        payload["content"] = content;
        payload["done"] = false;
        app.events().emit_ordered("chat-stream", payload);
    };
    sinks.audit = [&app](std::string_view action, std::string_view target, std::string_view detail, std::string_view outcome) {
        audit::record_deferred(app, action, target, detail, outcome);
    };
    return sinks;
}

StepResult claude_event_step(ClaudeStreamState& state, const json& event, const StreamSinks& sinks) {
    // Step 1: the policy check of the start.
    std::vector<std::string> violations = policy_violations(state, event);
    if (!violations.empty()) {
        std::string joined = text::join(violations, ", ");
        log::error(LOG, "[cli] Claude CLI started with tools outside QIR's policy: {}", joined);
        if (sinks.audit)
            sinks.audit("cli_policy_violation", "claude", fmt::format("conversation {}: unexpected tools {}", state.conversation_key, joined),
                        "blocked");
        return StepResult{StepOutcome::PolicyStop, std::move(joined)};
    }

    // Step 2: tools the tool's own settings refused; they never stop the run.
    for (const RefusedNative& refused : refused_native_tools(state, event)) {
        log::warn(LOG, "[cli] refused native tool {} for {}: {}", refused.name, state.conversation_key, refused.summary);
        if (sinks.audit)
            sinks.audit("cli_tool_refused", refused.name, fmt::format("claude cli, conversation {}: {}", state.conversation_key, refused.summary),
                        "refused");
    }

    // Step 3: by type.
    auto type = text_of(event, "type").value_or("");
    if (type == "assistant") {
        parse_gateway_tool_events(state.gateway_calls, event);
        if (!state.session_id) {
            state.session_id = text_of(event, "session_id");
            if (!state.session_id)
                if (const json* message = member(event, "message")) state.session_id = text_of(*message, "session_id");
        }
        // A message the tool made up for its own failure ("Not logged in", an API error) is no
        // answer: its text would read as the model's reply and keep a broken session.
        if (member(event, "error")) return {};
        for (const json& item : content_of(event))
            if (is_type(item, "text"))
                if (auto text = text_of(item, "text")) add_text(state, *text, sinks);
        return {};
    }
    if (type == "content_block_delta") {
        const json* delta = member(event, "delta");
        if (auto text = delta ? text_of(*delta, "text") : std::nullopt) {
            state.reply += *text;
            if (sinks.text) sinks.text(*text);
        }
        return {};
    }
    if (type == "user") {
        take_session(state, event);
        if (auto denied = parse_gateway_tool_events(state.gateway_calls, event)) {
            log::warn(LOG, "[cli] approval for {} was refused; stopping the Claude run", denied->label);
            state.denial = std::move(denied);
            return StepResult{StepOutcome::StopReading, {}};
        }
        return {};
    }
    if (type == "result") {
        if (auto session = text_of(event, "session_id")) state.session_id = std::move(session);
        if (mentions_session_gone(event)) state.session_gone = true;
        const json* is_error = member(event, "is_error");
        bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
        auto result = text_of(event, "result");
        if (failed && state.reply.empty()) {
            std::optional<std::string> trimmed;
            if (result && !unicode::trim_white_space(*result).empty()) trimmed = std::string(unicode::trim_white_space(*result));
            state.result_error = claude_result_error_text(trimmed, event);
        } else if (!failed && state.reply.empty() && result) {
            state.reply = *result;
            if (sinks.text) sinks.text(*result);
        }
        state.result_seen = true;
        return StepResult{StepOutcome::StopReading, {}};
    }
    take_session(state, event);
    return {};
}

std::vector<std::string> unexpected_init_tools(const json& tools, bool writable) {
    std::vector<std::string> out;
    for (const json& tool : tools) {
        if (!tool.is_string()) out.emplace_back("<non-string tool>");
        else if (!claude_tool_allowed(writable, tool.get_ref<const std::string&>())) out.push_back(tool.get<std::string>());
    }
    return out;
}

std::string tool_input_summary(const json& input) {
    for (std::string_view key : {"file_path", "notebook_path", "path", "command", "url", "pattern"})
        if (auto value = text_of(input, key)) return first_chars(fmt::format("{}={}", key, *value), 300);
    if (!input.is_object()) return {};
    std::string keys;
    for (const auto& [key, value] : input.items()) keys += (keys.empty() ? "" : ",") + key;
    return first_chars("keys=" + keys, 300);
}

std::optional<denials::DeniedTool> parse_gateway_tool_events(std::map<std::string, std::string>& calls, const json& event) {
    auto type = text_of(event, "type");
    if (type == "assistant") {
        for (const json& item : content_of(event)) {
            if (!is_type(item, "tool_use")) continue;
            auto id = text_of(item, "id");
            auto name = text_of(item, "name");
            if (!id || !name) continue;
            std::string_view rest;
            if (name->starts_with(GATEWAY_TOOL_PREFIX)) rest = std::string_view(*name).substr(GATEWAY_TOOL_PREFIX.size());
            else if (name->starts_with(GATEWAY_PREFIX_UNDERSCORED)) rest = std::string_view(*name).substr(GATEWAY_PREFIX_UNDERSCORED.size());
            else continue;
            std::string display(rest);
            if (rest == "qir_read_tool" || rest == "qir_run_tool")
                if (const json* input = member(item, "input"))
                    if (auto tool = text_of(*input, "tool")) display = *tool;
            calls.insert_or_assign(*id, std::move(display));
        }
        return std::nullopt;
    }
    if (type != "user") return std::nullopt;
    std::optional<denials::DeniedTool> first;
    for (const json& item : content_of(event)) {
        if (!is_type(item, "tool_result")) continue;
        auto id = text_of(item, "tool_use_id");
        if (!id) continue;
        auto recorded = calls.find(*id);
        if (recorded == calls.end()) continue;
        std::string display = std::move(recorded->second);
        calls.erase(recorded);
        std::optional<std::string> text;
        if (const json* content = member(item, "content")) {
            if (content->is_string()) text = content->get<std::string>();
            else if (content->is_array())
                for (const json& part : *content)
                    if ((text = text_of(part, "text"))) break;
        }
        if (!text || first) continue;
        std::string_view rest = skip_white(*text);
        if (!rest.starts_with(denials::APPROVAL_DENIED_MARKER)) continue;
        rest = skip_white(rest.substr(denials::APPROVAL_DENIED_MARKER.size()));
        if (!rest.starts_with('`')) continue;
        std::size_t close = rest.find('`', 1);
        if (close == std::string_view::npos) continue;
        std::string_view reasons = rest.substr(close + 1);
        std::uint8_t reason = 0;
        for (const auto& [sentence, code] : REFUSAL_REASONS)
            if (reasons.find(sentence) != std::string_view::npos) {
                reason = code;
                break;
            }
        first = denials::tool_label(display, reason);
    }
    return first;
}

std::string claude_result_error_text(const std::optional<std::string>& result_text, const json& event) {
    if (result_text) return *result_text;
    if (auto subtype = text_of(event, "subtype")) return *subtype;
    return "unknown error";
}

}  // namespace qir::cli_llm
