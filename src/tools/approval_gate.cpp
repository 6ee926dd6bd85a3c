#include "tools/approval_gate.hpp"

#include "core/log.hpp"
#include "mcp/shim_launch.hpp"
#include "rt/runtime.hpp"
#include "rt/task_local.hpp"
#include "shell/app.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>

namespace qir::approval_gate {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::approval_gate";
constexpr std::string_view CLI_GATEWAY = "cli-gateway";

struct DenialWatch {
    std::mutex lock;  // guards value and version
    std::condition_variable_any changed;
    std::optional<GatewayDenial> value;
    std::uint64_t version = 0;
};
DenialWatch& denial_watch() {
    static DenialWatch* watch = new DenialWatch;  // never destroyed: waiters may outlive static destruction
    return *watch;
}

struct UnattendedTag;
inline constexpr rt::TaskLocal<UnattendedTag, bool> GATEWAY_CALL_UNATTENDED;

std::mutex g_phone_lock;  // guards g_phone
PhoneLink g_phone;
PhoneLink phone_link() {
    std::lock_guard guard(g_phone_lock);
    return g_phone;
}

}  // namespace

std::shared_ptr<ApprovalQueueState> approval_queue_state(shell::App& app) { return app.state().try_get<ApprovalQueueState>(); }

std::vector<std::string> pending_ids_of(ApprovalQueueState& state, const std::string& run_origin) {
    std::vector<std::string> ids;
    auto pending = state.pending.lock();
    for (const auto& [id, entry] : *pending)
        if (entry.conversation_id == run_origin) ids.push_back(id);
    return ids;
}

std::vector<std::string> pending_ids_of_other_sites(ApprovalQueueState& state, const std::optional<std::string>& site) {
    std::vector<std::string> ids;
    auto pending = state.pending.lock();
    for (const auto& [id, approval] : *pending)
        if (approval.site_domain && (!site || *approval.site_domain != *site)) ids.push_back(id);
    return ids;
}

bool withdraw(ApprovalQueueState& state, const std::string& action_id) {
    auto pending = state.pending.lock();
    auto it = pending->find(action_id);
    if (it == pending->end()) return false;
    state.withdrawn.lock()->insert(action_id);
    pending->erase(it);
    return true;
}

void announce_withdrawn(shell::App& app, const std::string& action_id) {
    app.emit("approval-expired", nlohmann::json{{"id", action_id}, {"reason", "withdrawn"}});
}

void withdraw_for_run(shell::App& app, const std::string& run_origin) {
    auto state = approval_queue_state(app);
    if (!state) return;
    std::vector<std::string> ids;
    {
        auto pending = state->pending.lock();
        for (const auto& [id, entry] : *pending)
            if (entry.conversation_id == run_origin) ids.push_back(id);
        if (ids.empty()) return;
        auto withdrawn = state->withdrawn.lock();
        for (const auto& id : ids) {
            withdrawn->insert(id);
            pending->erase(id);
        }
    }
    for (const auto& id : ids) {
        log::info(LOG, "[approval] withdrew {}: its run in {} stopped", id, run_origin);
        announce_withdrawn(app, id);
    }
}

std::optional<std::string> enqueue(ApprovalQueueState& state, PendingApproval entry) {
    auto pending = state.pending.lock();
    for (const auto& [id, waiting] : *pending)
        if (waiting.conversation_id == entry.conversation_id) return waiting.tool_name;
    // The gateway serves command-line turns of possibly several conversations: the request is
    // tied to the one it serves now, so that stopping another conversation's turn leaves it.
    if (entry.conversation_id == CLI_GATEWAY) chat_turn::record_gateway_request(entry.id, chat_turn::gateway_conversation());
    auto id = entry.id;
    pending->insert_or_assign(std::move(id), std::move(entry));
    return std::nullopt;
}

std::optional<PendingApproval> take_pending(std::map<std::string, PendingApproval>& pending, const std::string& action_id) {
    auto node = pending.extract(action_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

bool is_pending(const std::map<std::string, PendingApproval>& pending, const std::string& action_id) {
    return pending.contains(action_id);
}

std::optional<std::string> reject(ApprovalQueueState& state, const std::string& action_id) {
    auto pending = state.pending.lock();
    auto it = pending->find(action_id);
    if (it == pending->end()) return std::nullopt;
    auto tool = it->second.tool_name;
    state.rejected.lock()->insert(action_id);
    pending->erase(it);
    return tool;
}

bool take_rejected(ApprovalQueueState& state, const std::string& action_id) { return state.rejected.lock()->erase(action_id) > 0; }

bool take_withdrawn(ApprovalQueueState& state, const std::string& action_id) { return state.withdrawn.lock()->erase(action_id) > 0; }

std::optional<ResultSlot> take_waiter(std::map<std::string, ResultSlot>& results, const std::string& action_id) {
    auto node = results.extract(action_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

void withdraw_on_cancel(shell::App& app, const std::string& action_id) {
    auto state = approval_queue_state(app);
    if (!state) return;
    bool was_pending = withdraw(*state, action_id);
    (void)take_withdrawn(*state, action_id);  // nobody waits for the mark any more
    (void)take_rejected(*state, action_id);  // as the line before
    {
        auto results = state->results.lock();
        auto it = results->find(action_id);
        if (it != results->end() && std::holds_alternative<Finished>(it->second)) results->erase(it);
    }
    if (was_pending) {
        log::info(LOG, "[approval] withdrew {}: the run waiting on it was cancelled", action_id);
        announce_withdrawn(app, action_id);
    }
}

std::optional<std::string> site_mismatch(const PendingApproval& entry, const std::optional<std::string>& active) {
    if (!entry.site_domain) return std::nullopt;
    if (active && *active == *entry.site_domain) return std::nullopt;
    const std::string& site = *entry.site_domain;
    return fmt::format("This change is for {0}. QIR is working on {1} now, so it was not run. Switch back to {0} and ask again.",
                       site, active ? *active : std::string("no site"));
}

CancelGuard::~CancelGuard() {
    if (!m_app) return;
    shell::spawn_holding(*m_app, [id = std::move(m_id)](shell::App& app) { withdraw_on_cancel(app, id); });
}

void spawn_withdraw_gateway_approvals(shell::App& app) {
    shell::spawn_holding(app, [](shell::App& app) { withdraw_for_run(app, std::string(CLI_GATEWAY)); });
}

int kill_process_group(shim_launch::Child& child, ProcessGroupGuard& guard) {
    if (auto group = guard.disarm(); group && *group > 0) ::killpg(*group, SIGKILL);
    if (!child.reaped() && child.pid() > 0) ::killpg(child.pid(), SIGKILL);
    return child.wait();
}

void set_gateway_denial(GatewayDenial denial) {
    DenialWatch& watch = denial_watch();
    {
        std::lock_guard guard(watch.lock);
        watch.value = std::move(denial);
        ++watch.version;
    }
    watch.changed.notify_all();
}

std::uint64_t gateway_denial_version() {
    DenialWatch& watch = denial_watch();
    std::lock_guard guard(watch.lock);
    return watch.version;
}

std::optional<GatewayDenial> wait_gateway_denial(std::uint64_t& seen, std::stop_token stop) {
    DenialWatch& watch = denial_watch();
    std::unique_lock guard(watch.lock);
    for (;;) {
        if (!watch.changed.wait(guard, stop, [&] { return watch.version != seen; })) return std::nullopt;
        seen = watch.version;
        if (watch.value) return watch.value;
    }
}

void scope_origin(bool unattended, const std::function<void()>& body) { GATEWAY_CALL_UNATTENDED.scope(unattended, body); }

bool gateway_call_unattended() {
    const bool* flag = GATEWAY_CALL_UNATTENDED.get();
    return flag && *flag;
}

void set_phone_link(PhoneLink link) {
    std::lock_guard guard(g_phone_lock);
    g_phone = std::move(link);
}

std::uint8_t approval_phone_route(shell::App& app, std::string_view origin) {
    PhoneLink link = phone_link();
    return link.route ? link.route(app, origin) : 0;
}

void phone_send(shell::App& app, const PhonePush& push) {
    PhoneLink link = phone_link();
    if (link.send) link.send(app, push);
}

void phone_forget(const std::string& action_id) {
    PhoneLink link = phone_link();
    if (link.forget) link.forget(action_id);
}

}  // namespace qir::approval_gate
