#include "turns/turn_interrupts.hpp"

#include "core/locked.hpp"
#include "core/unicode.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>

#include <map>

namespace qir::turn_interrupts {
namespace {

constexpr const char* NO_RUNNING_TURN = "No turn is running in this conversation, so there is nothing to interrupt.";
constexpr const char* EMPTY_INTERRUPT = "An interrupt needs some text.";
constexpr const char* TOO_MANY_INTERRUPTS =
    "{} messages are already waiting for this turn. Wait until it has read them, or stop it and send one message.";

// Conversation id -> queued messages; held for one push or one take.
Locked<std::map<std::string, std::vector<std::string>>>& queued_messages() {
    static Locked<std::map<std::string, std::vector<std::string>>> queued;
    return queued;
}

}  // namespace

Result<void> push_interrupt(const std::string& conversation_id, std::string message) {
    if (unicode::trim_white_space(message).empty()) return fail(EMPTY_INTERRUPT);
    // A message queued while no turn runs would surface in a later, unrelated turn.
    if (!chat_turn::is_turn_running(conversation_id)) return fail(NO_RUNNING_TURN);
    auto held = queued_messages().lock();
    auto& queued = (*held)[conversation_id];
    if (queued.size() >= INTERRUPTS_MAX) return fail(fmt::format(TOO_MANY_INTERRUPTS, INTERRUPTS_MAX));
    queued.push_back(std::move(message));
    return {};
}

std::vector<std::string> take_interrupts(const std::string& conversation_id) {
    auto held = queued_messages().lock();
    auto it = held->find(conversation_id);
    if (it == held->end()) return {};
    std::vector<std::string> taken = std::move(it->second);
    held->erase(it);
    return taken;
}

}  // namespace qir::turn_interrupts
