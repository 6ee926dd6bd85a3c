#include "engines/tool_calls/denials.hpp"

#include "core/unicode.hpp"
#include "rt/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include <sys/eventfd.h>
#include <unistd.h>

namespace qir::denials {
namespace {

constexpr std::string_view DENIED_TEXT =
    "{} `{}` was NOT performed: {}. This is final, not an error to work around. Do not retry it, and do not try to get the same "
    "result another way (no shell commands, scripts, AppleScript, other tools or apps). End your turn now and tell the user it was "
    "not done because it was not approved.";
constexpr std::array<std::string_view, 4> DENIED_REASONS{
    "the user declined it",
    "approval was not given before the request expired, which counts as a refusal",
    "another action is still waiting for the user's approval, and nothing else may start until it is answered",
    "the run was stopped before it was approved, so the request was cancelled",
};

constexpr std::array<std::string_view, 4> STOPPED_HERE{
    "I stopped here. `{}` was not performed because you declined it, and I did nothing else in its place. Ask me again if you "
    "want to go ahead.",
    "I stopped here. `{}` was not performed because nobody approved it before the request expired, and I did nothing else in "
    "its place. Ask me again when you're ready to approve it.",
    "I stopped here. `{}` was not performed because another action was still waiting for your approval, and nothing new "
    "starts while one is pending. The waiting request was cancelled too, so nothing will run later. Ask me again when you're "
    "ready.",
    "I stopped here. `{}` was cancelled before you approved it, so it was not performed and will not run later.",
};

}  // namespace

DeniedTool tool_label(std::string_view tool, std::uint8_t reason) {
    std::string label;
    for (char c : tool) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
        if (keep && label.size() < 64) label += c;
    }
    if (label.empty()) label = "the action";
    return {label, reason};
}

std::string approval_denied_text(const DeniedTool& denied) {
    std::string_view reason = denied.reason < DENIED_REASONS.size() ? DENIED_REASONS[denied.reason] : DENIED_REASONS[0];
    return fmt::format(fmt::runtime(DENIED_TEXT), APPROVAL_DENIED_MARKER, denied.label, reason);
}

std::string stopped_here_message(const DeniedTool& denied) {
    std::string_view text = denied.reason < STOPPED_HERE.size() ? STOPPED_HERE[denied.reason] : STOPPED_HERE[REASON_CANCELLED];
    return fmt::format(fmt::runtime(text), denied.label);
}

std::string denial_reply_suffix(const DeniedTool& denied, std::string_view reply) {
    std::string message = stopped_here_message(denied);
    if (unicode::trim_white_space(reply).empty()) return message;
    return "\n\n" + message;
}

// ---- the stores ----

DenialStoreGuard lock_denial_store(DenialStoreKind kind) {
    // One lock per store, each held for one insertion or one take.
    static Locked<DenialStore> runner, command_line;
    return kind == DenialStoreKind::ToolRunner ? runner.lock() : command_line.lock();
}

void remember_denial(DenialStore& store, const std::string& conversation_id, const DeniedTool& denied) {
    bool inserted = store.entries.insert_or_assign(conversation_id, denied).second;
    if (inserted) store.order.push_back(conversation_id);
    while (store.entries.size() > DENIAL_STORE_MAX && !store.order.empty()) {
        store.entries.erase(store.order.front());
        store.order.pop_front();
    }
}

std::optional<DeniedTool> take_denial(DenialStore& store, std::string_view conversation_id) {
    auto found = store.entries.find(conversation_id);
    if (found == store.entries.end()) return std::nullopt;
    DeniedTool denied = std::move(found->second);
    store.entries.erase(found);
    std::erase(store.order, conversation_id);
    return denied;
}

void store_denial(const std::string& conversation_key, const DeniedTool& denied) {
    auto store = lock_denial_store(DenialStoreKind::CommandLine);
    remember_denial(*store, conversation_key, denied);
}

std::optional<DeniedTool> take_cli_denied_tool(std::string_view conversation_key) {
    auto store = lock_denial_store(DenialStoreKind::CommandLine);
    return take_denial(*store, conversation_key);
}

// ---- the gateway-denial watch ----

DenialSubscription subscribe_gateway_denials() { return DenialSubscription{approval_gate::gateway_denial_version()}; }

DenialFeed::DenialFeed() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void DenialFeed::push(approval_gate::GatewayDenial notice) {
    notices.lock()->push_back(std::move(notice));
    poke();
}

void DenialFeed::poke() const {
    std::uint64_t one = 1;
    (void)::write(wake.fd, &one, sizeof one);  // a counter already set wakes the reader all the same
}

std::optional<approval_gate::GatewayDenial> DenialFeed::take() {
    auto queue = notices.lock();
    if (queue->empty()) return std::nullopt;
    auto notice = std::move(queue->front());
    queue->pop_front();
    return notice;
}

void DenialFeed::drain() const {
    std::uint64_t count = 0;
    (void)::read(wake.fd, &count, sizeof count);  // nothing to take is as good: the queue is read next
}

DenialWatcher::DenialWatcher(std::shared_ptr<DenialFeed> feed, DenialSubscription from) {
    rt::spawn([feed = std::move(feed), seen = from.seen, stop = m_stop.get_token()]() mutable {
        while (auto notice = approval_gate::wait_gateway_denial(seen, stop)) feed->push(std::move(*notice));
    });
}

}  // namespace qir::denials
