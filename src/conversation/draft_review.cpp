#include "conversation/draft_review.hpp"

#include "conversation/chat_cloud.hpp"
#include "conversation/chat_inputs.hpp"
#include "conversation/tool_trace.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "engines/hosted/cloud_keys.hpp"
#include "engines/hosted/cloud_llm_chat.hpp"
#include "engines/hosted/cloud_llm_providers.hpp"
#include "engines/hosted/ollama.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::draft_review {
namespace {

using nlohmann::json;

constexpr std::string_view LOG = "qir_desktop_lib::draft_review";
constexpr std::string_view DRAFT_PROMPT =
    "Plan how to answer the request below, then write a first draft of the answer. Be concrete; a reviewer will check and finish "
    "it.\n\nRequest:\n{}";

void emit_phase(shell::App& app, const std::string& conversation_id, std::string_view phase) {
    nlohmann::ordered_json payload;
    payload["conversation_id"] = conversation_id;
    payload["phase"] = phase;
    app.events().emit_ordered("delegation-phase", payload);
}

// The local engine drafts when it runs (it costs nothing); else the reviewer's provider does,
// as one completion. A drafter that fails leaves the reviewer to answer alone.
std::string draft_for(shell::App& app, const cloud_llm::CloudProvider& provider, const std::string& message, std::stop_token stop) {
    const std::string ask = fmt::format(fmt::runtime(DRAFT_PROMPT), message);
    Result<std::string> draft = ollama::is_running() ? ollama::generate(ollama::selected_model(app), ask, stop)
                                                     : cloud_llm::complete_once(app, provider.id, provider.model, ask);
    if (draft) return *draft;
    log::warn(LOG, "the draft failed, the reviewer answers alone: {}", draft.error());
    return {};
}

}  // namespace

std::string with_draft(std::string_view message, std::string_view draft) {
    if (unicode::trim_white_space(draft).empty()) return std::string(message);
    return fmt::format("{}\n\n{}\n{}", message, DRAFT_NOTE, cloud_llm::wrap_untrusted("draft", draft, DRAFT_CHARS));
}

Result<json> chat_draft_review(shell::App& app, const shell::Args& args) {
    auto inputs = TRY(chat_inputs::read_turn_inputs(args, chat_inputs::Attachments::None));
    auto provider_id = TRY(args.text("providerId"));

    return chat_turn::run_streaming_turn(app.events(), inputs.conversation_id, inputs.turn_id, chat_turn::TurnKind::DraftReview, [&](std::stop_token stop) -> Result<json> {
        if (!inputs.minimal) tool_trace::reset_tool_trace(app, inputs.conversation_id);
        auto provider = cloud_llm::resolve_provider(app, provider_id);
        if (!provider) return fail(std::string(chat_cloud::NO_CLOUD_KEY));
        auto key = cloud_llm::provider_api_key(provider->id);
        if (!key) return fail(std::string(chat_cloud::NO_CLOUD_KEY));

        emit_phase(app, inputs.conversation_id, "drafting");
        std::string draft = draft_for(app, *provider, inputs.message, stop);
        if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));

        emit_phase(app, inputs.conversation_id, "reviewing");
        std::vector<cloud_llm::ChatMessage> messages = chat_inputs::turn_messages(app, inputs);
        messages.back().content = with_draft(messages.back().content, draft);
        std::vector<ToolDefinition> tools;
        if (!inputs.minimal) tools = tool_list::build_engine_tool_list(app, /*include_google_workspace=*/false);
        return json(TRY(cloud_llm::run_hosted_turn(app, std::move(messages), tools, *provider, *key, inputs.conversation_id, stop)));
    });
}

}  // namespace qir::draft_review
