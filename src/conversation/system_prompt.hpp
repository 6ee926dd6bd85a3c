#pragma once
// The system prompt of a chat turn, in this order: who the assistant is, the site the user has
// open, the folders it may work in, the registered workspaces with their rules files, the
// integrations that are connected, the webhooks, the active client's data, what it remembers
// about the user, what the business data suggests, what was on the screen lately, the user's
// state, and the skill packs of the turn. Text that came from outside the user (rules files,
// server and webhook names, client data, screen analyses, memories: a model may have written
// them) is fenced as untrusted data, each section capped. Never fails: a section whose source
// is busy (the database, the screen analyses, the state reading) is left out, never waited for.
#include "packs/pack_context.hpp"

#include <chrono>
#include <stop_token>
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
// Each section from outside the user is capped; a rules file is read up to RULES_FILE_READ bytes.
inline constexpr std::size_t PROMPT_WORKSPACES = 8;
inline constexpr std::size_t RULES_FILE_READ = 16384;
inline constexpr std::size_t RULES_FILE_CHARS = 4000;
inline constexpr std::size_t SERVERS_SECTION_CHARS = 2000;
inline constexpr std::size_t WEBHOOKS_SECTION_CHARS = 2000;
inline constexpr std::size_t CLIENT_SECTION_CHARS = 4000;
inline constexpr std::size_t PROMPT_SCREEN_CONTEXTS = 3;
inline constexpr std::size_t SCREEN_SECTION_CHARS = 3000;

// The skill packs the turn asks for: the pinned ones, those whose trigger phrase the message
// holds (letter case aside), the always-loaded ones, then search hits for the message's words
// while the list holds at most four. Without the database at once (another task holds it),
// only the pinned ones.
std::vector<pack_context::PackRequest> pack_requests(shell::App& app, std::string_view message);

// `site` "" and no products select no site; `message` is the user's message of the turn.
std::string build_system_prompt(shell::App& app, std::string_view site, const std::vector<std::string>& products, std::string_view message);

// How long a command-line turn waits for the whole prompt before it goes with the fallback.
inline constexpr std::chrono::seconds PROMPT_LIMIT{5};
// Who the assistant is and the pinned skill packs: what a turn can always be given at once.
std::string fallback_system_prompt(shell::App& app);
// build_system_prompt raced against PROMPT_LIMIT on the process clock (and `stop`); past it,
// fallback_system_prompt.
std::string system_prompt_within(shell::App& app, std::string site, std::vector<std::string> products, std::string message,
                                  std::stop_token stop = {});

}  // namespace qir::system_prompt
