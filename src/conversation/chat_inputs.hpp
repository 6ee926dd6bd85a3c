#pragma once
// The arguments that the chat commands share: the new message with its page context, the
// earlier messages the interface sends with a turn, and the files attached to the new message;
// and the conversation a turn sends from them.
#include "core/result.hpp"
#include "engines/hosted/cloud_llm_wire.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::chat_inputs {

// Earlier messages the model sees at most.
inline constexpr std::size_t HISTORY_MAX = 20;

// "history": the user and assistant messages with text, the last HISTORY_MAX of them; system
// messages and notes stay in the interface. An entry that is no object rejects the call.
Result<std::vector<cloud_llm::ChatMessage>> read_history(const shell::Args& args);

// "attachments": {type, media_type, data, name} each; an entry that is no object rejects the call.
Result<std::vector<cloud_llm::Attachment>> read_attachments(const shell::Args& args);

// What both chat turns (hosted and local) are given.
struct TurnInputs {
    std::string message;
    std::string conversation_id;
    std::vector<cloud_llm::ChatMessage> history;
    std::string site;                   // "siteDomain"
    std::vector<std::string> products;  // "siteProducts"
    std::optional<std::string> turn_id;
    std::vector<cloud_llm::Attachment> attachments;
    bool minimal = false;  // no tools and no fresh tool trace
};
// The council and draft-and-review take no files: `Attachments::None` reads none.
enum class Attachments { Read, None };
Result<TurnInputs> read_turn_inputs(const shell::Args& args, Attachments attachments = Attachments::Read);

// The system prompt, the earlier messages, then the new message (its route prefix removed)
// with its attachments. Takes the history and the attachments out of `inputs`.
std::vector<cloud_llm::ChatMessage> turn_messages(shell::App& app, TurnInputs& inputs);

}  // namespace qir::chat_inputs
