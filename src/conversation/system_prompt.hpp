#pragma once
// The system prompt of a chat turn: who the assistant is, the site the user has open, the
// folders it may work in, the integrations that are connected, what it remembers about the
// user, what the business data suggests and the skill packs of the turn. Text that came from outside the user (memories
// among them: a model may have written them) is fenced as untrusted data. Never fails: a
// section whose source cannot be read at once is left out.
#include "packs/pack_context.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::system_prompt {

// How many memories the prompt shows; older ones are reached through the recall tool.
inline constexpr std::size_t PROMPT_MEMORIES = 20;
inline constexpr std::size_t MEMORY_SECTION_CHARS = 8000;

// The skill packs the turn asks for: the pinned ones, those whose trigger phrase the message
// holds (letter case aside), the always-loaded ones, then search hits for the message's words
// while the list holds at most four. Without the database at once (another task holds it),
// only the pinned ones.
std::vector<pack_context::PackRequest> pack_requests(shell::App& app, std::string_view message);

// `site` "" and no products select no site; `message` is the user's message of the turn.
std::string build_system_prompt(shell::App& app, std::string_view site, const std::vector<std::string>& products, std::string_view message);

}  // namespace qir::system_prompt
