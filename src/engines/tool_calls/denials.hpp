#pragma once
// Refused tool calls: what a refusal records, the texts that tell the model and the user, the
// two stores that carry a refusal to the conversation's next turn (the catalogue tool runner's
// and the command-line runs'), and the watch on which a command-line run hears that one of
// its calls through the local gateway was refused.
#include "core/fd.hpp"
#include "core/locked.hpp"
#include "tools/approval_gate.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qir::denials {

// The first tool call of a run that was not approved. Reason: 0 declined, 1 expired,
// 2 another request pending, 3 cancelled.
struct DeniedTool {
    std::string label;
    std::uint8_t reason = 0;
    bool operator==(const DeniedTool&) const = default;
};
inline constexpr std::uint8_t REASON_CANCELLED = 3;

// {label, reason}: the tool name kept to ASCII letters, digits, "-", ".", ":" and "_", at most
// 64 characters, or "the action" when nothing is left.
[[nodiscard]] DeniedTool tool_label(std::string_view tool, std::uint8_t reason);

inline constexpr std::string_view APPROVAL_DENIED_MARKER = "[QIR_APPROVAL_DENIED]";
// The text that tells the model the call was not performed and must not be worked around.
std::string approval_denied_text(const DeniedTool& denied);
// The "I stopped here. …" sentence for a refusal.
std::string stopped_here_message(const DeniedTool& denied);
// The text that ends a reply after a refusal: the "I stopped here. …" sentence, after a blank
// line unless the reply so far is only white space.
std::string denial_reply_suffix(const DeniedTool& denied, std::string_view reply);

// ---- the stores ----

// Conversation id -> refusal, and the ids in the order they first entered; at most 256.
inline constexpr std::size_t DENIAL_STORE_MAX = 256;
struct DenialStore {
    std::map<std::string, DeniedTool, std::less<>> entries;
    std::deque<std::string> order;
};
enum class DenialStoreKind { ToolRunner, CommandLine };

// Exclusive access to one of the two process-wide stores, created empty on first use.
using DenialStoreGuard = Locked<DenialStore>::Guard;
DenialStoreGuard lock_denial_store(DenialStoreKind kind);

// Records (or replaces, keeping its place) the conversation's refusal; the oldest entries
// leave once there are more than 256.
void remember_denial(DenialStore& store, const std::string& conversation_id, const DeniedTool& denied);
// Removes the conversation's entry and every queued occurrence of its id.
std::optional<DeniedTool> take_denial(DenialStore& store, std::string_view conversation_id);

// Records a run's refused call for the conversation in the command-line denial store, where
// the conversation's next command-line turn finds it.
void store_denial(const std::string& conversation_key, const DeniedTool& denied);
// The refusal a command-line run stored for the conversation, removed; none when there is none.
std::optional<DeniedTool> take_cli_denied_tool(std::string_view conversation_key);

// ---- the gateway-denial watch ----

// A subscription to the gateway-denial notice: only refusals published after it was made
// wake it.
struct DenialSubscription {
    std::uint64_t seen = 0;
};
DenialSubscription subscribe_gateway_denials();

// Gateway-denial notices as they arrive, and a descriptor that wakes the reading loop for a
// notice or a stop.
struct DenialFeed {
    fd::Fd wake;
    Locked<std::deque<approval_gate::GatewayDenial>> notices;

    DenialFeed();
    void push(approval_gate::GatewayDenial notice);
    void poke() const;
    std::optional<approval_gate::GatewayDenial> take();
    void drain() const;
};

// Waits on the process-wide notice for the run and hands each notice to the feed; ends with
// the run.
class DenialWatcher {
public:
    DenialWatcher(std::shared_ptr<DenialFeed> feed, DenialSubscription from);
    DenialWatcher(const DenialWatcher&) = delete;
    DenialWatcher& operator=(const DenialWatcher&) = delete;
    ~DenialWatcher() { m_stop.request_stop(); }

private:
    std::stop_source m_stop;
};

}  // namespace qir::denials
