#pragma once
// The council: every engine the user can reach drafts an answer to the same request, each then
// revises its answer after reading the others', and one engine writes the answer the user gets
// from the revised ones. Every call has its own limit on the process clock; an engine that stays
// silent past it is dropped from the council (its command-line run stopped with its process
// group), and the user's stop ends every member's work at once.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::council {

inline constexpr std::chrono::seconds CALL_LIMIT{120};
inline constexpr std::string_view TOO_FEW =
    "A council needs at least two engines, and {} available. Add a cloud API key, install a command-line engine or start Ollama, "
    "then try again.";
inline constexpr std::string_view NO_ANSWER = "No council engine answered: {}";
inline constexpr std::string_view SILENT = "No answer within {} seconds.";
// Each draft the reviewers and the synthesiser read is cut to this many characters.
inline constexpr std::size_t DRAFT_CHARS = 12000;

struct Member {
    enum class Kind { Hosted, Cli, Local };
    std::string engine;  // a hosted provider id, a command-line engine id, or "ollama"
    std::string label;
    Kind kind = Kind::Hosted;
    bool operator==(const Member&) const = default;
};

// The engines that can sit now, in this order: the hosted providers whose key is stored, the
// command-line engines found on this computer, the local engine while its server answers.
std::vector<Member> available_members(shell::App& app);

// The key a member's command-line session lives under for the council of a conversation,
// apart from the conversation's own chat sessions.
std::string council_key(std::string_view conversation_id, std::string_view engine);

// chat_council {message, conversationId, history, siteDomain, siteProducts, turnId?,
// workspaceId?}: the synthesised answer. "council-phase" {conversation_id, phase, engines
// [{engine, label}]} before each round, "council-contribution" {conversation_id, engine, label,
// round, content, failed} for each answer, then the answer as "chat-stream" and one
// "chat-stream-done".
Result<nlohmann::json> chat_council(shell::App& app, const shell::Args& args);

}  // namespace qir::council
