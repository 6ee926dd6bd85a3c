#pragma once
// A hard request answered in two steps: a drafter model writes a first plan and draft, then a
// hosted model answers the user as a full chat turn (tools, streaming, the end event) with the
// draft beside the request as a note to check, never as the user's words.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::draft_review {

// The draft is cut to this many characters before it reaches the reviewer.
inline constexpr std::size_t DRAFT_CHARS = 12000;
inline constexpr std::string_view DRAFT_NOTE =
    "[A drafting model prepared the plan and draft below for this request. Check it against the request, correct what is wrong or "
    "missing, and give the user the final answer yourself; do not mention the draft.]";

// The user's message with the draft after it as a fenced note.
std::string with_draft(std::string_view message, std::string_view draft);

// chat_draft_review {message, conversationId, history, providerId, siteDomain, siteProducts,
// turnId?, workspaceId?, minimal?} (no attachments): the reviewer's reply. "delegation-phase"
// {conversation_id, phase "drafting" then "reviewing"}.
Result<nlohmann::json> chat_draft_review(shell::App& app, const shell::Args& args);

}  // namespace qir::draft_review
