#include "phone/phone_push.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/phone_crypto.hpp"
#include "core/unicode.hpp"
#include "phone/phone_proof.hpp"
#include "phone/relay.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_phones.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/app_loop.hpp"
#include "storage/settings.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

namespace qir::phone_push {
namespace {

constexpr std::string_view PUSH_LOG = "qir_desktop_lib::cloud_llm";
constexpr std::string_view REMOTE_JOB_PREFIX = "remote-job-";
constexpr std::string_view RETRY_REASON = "retry after a failed send";
constexpr std::int64_t CHALLENGE_LIFETIME_SECS = 900;
constexpr std::size_t PREVIEW_CHARS = 200;
constexpr const char* UNREADABLE_ARGUMENTS = "the arguments of {} cannot be shown there";
constexpr const char* ROUNDED_INTEGER =
    "the arguments of {} hold the number {}, which may be a whole number too large to be read exactly; the phone would approve other "
    "digits than the model sent, so answer it on this computer";

std::atomic<RemoteJobReader> REMOTE_JOB_READER{nullptr};

Locked<PendingPushes> PENDING_PUSHES;

std::int64_t unix_now() {
    return std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count(), 0);
}

bool from_remote_job(std::string_view origin) { return origin.size() > REMOTE_JOB_PREFIX.size() && origin.starts_with(REMOTE_JOB_PREFIX); }

std::string fresh_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    if (!phone_crypto::random_bytes(bytes)) return {};
    return encoding::hex_encode(bytes);
}

// The label and a preview of the arguments: what the phone shows before it is opened.
std::string description(const approval_gate::PhonePush& push, const nlohmann::json& input) {
    std::string label = push.tool_name;
    if (!push.server_id.empty() && push.server_name) label += " on " + *push.server_name;
    std::string preview;
    try {
        preview = input.dump(2);
    } catch (const nlohmann::json::exception&) {
        preview.clear();
    }
    return label + ": " + std::string(unicode::first_chars(preview, PREVIEW_CHARS));
}

bool any_phone_trusted(shell::App& app) { return !security_settings::trusted_phones(app).empty(); }

void drop_earliest_expiring(PendingPushes& pushes) {
    auto earliest = std::min_element(pushes.begin(), pushes.end(),
                                     [](const auto& a, const auto& b) { return a.second.expires_at < b.second.expires_at; });
    if (earliest != pushes.end()) pushes.erase(earliest);
}

// One attempt of the retry after a failed first send; the next is scheduled when this one
// did not get through.
void retry_step(shell::App& app, std::string action_id, std::size_t step) {
    shell::run_after(app, RESEND_DELAYS[step], [action_id = std::move(action_id), step](shell::App& app) {
        if (!lock_pending_pushes()->contains(action_id)) return;
        if (resend_pending(app, RETRY_REASON, action_id, false) > 0) return;
        if (step + 1 < std::size(RESEND_DELAYS)) retry_step(app, action_id, step + 1);
    });
}

}  // namespace

// ---- the route ----

void set_remote_job_reader(RemoteJobReader reader) { REMOTE_JOB_READER.store(reader); }

std::uint8_t approval_phone_route(shell::App& app, std::string_view origin) {
    RemoteJobFacts facts;
    if (auto reader = REMOTE_JOB_READER.load()) facts = reader();
    std::uint8_t gateway = 0;
    if (facts.running > 0)
        gateway = 1;
    else if (run_scope::remote_job_runs.load() > 0)
        gateway = 2;
    std::uint8_t route = settings::get_string(app, "phone_approves_desktop") == "true" ? 2 : 0;
    if (from_remote_job(origin))
        return facts.phone_started.contains(std::string(origin.substr(REMOTE_JOB_PREFIX.size()))) ? 1 : 2;
    if (origin == run_scope::CLI_GATEWAY_ORIGIN && gateway != 0) return gateway;
    return route;
}

bool remote_approval_allowed(std::string_view origin, std::string_view tool_name) {
    if (std::ranges::find(OUTBOUND_TOOLS, tool_name) == std::end(OUTBOUND_TOOLS)) return true;
    return from_remote_job(origin) || (origin == run_scope::CLI_GATEWAY_ORIGIN && run_scope::remote_job_runs.load() > 0);
}

// ---- registries ----

Locked<PendingPushes>::Guard lock_pending_pushes() { return PENDING_PUSHES.lock(); }

void phone_push_update(const SendMark& snapshot, std::int64_t mark) {
    auto pushes = lock_pending_pushes();
    auto entry = pushes->find(snapshot.action_id);
    if (entry == pushes->end() || entry->second.last_sent != mark) return;
    entry->second.last_sent = snapshot.previous_last_sent;
    entry->second.resends = snapshot.previous_resends;
}

// ---- sending ----

Result<nlohmann::json> build_request_payload(const approval_gate::PhonePush& push, const PhoneRequest& request, bool any_trusted) {
    auto input = json_depth::parse(push.input_json);
    if (input.is_discarded()) return fail(fmt::format(UNREADABLE_ARGUMENTS, push.action_id));
    if (auto rounded = phone_proof::rounded_integer(input)) return fail(fmt::format(ROUNDED_INTEGER, push.action_id, *rounded));
    const std::string canonical = phone_proof::canonical_json(input);
    nlohmann::json payload{
        {"id", push.action_id},
        {"tool_name", push.tool_name},
        {"description", description(push, input)},
        {"requires_desktop_approval", request.proof_required && !any_trusted},
        {"proof_required", request.proof_required},
        {"args_canonical", canonical},
        {"args_sha256", phone_proof::args_sha256(input)},
        {"desktop_id", request.desktop_id},
        {"nonce", request.nonce},
        {"expires_at", request.expires_at},
    };
    payload["input"] = std::move(input);
    if (push.site) payload["site_domain"] = *push.site;
    return payload;
}

void send_first(shell::App& app, const approval_gate::PhonePush& push) {
    const bool proof_required = remote_approval_allowed(push.origin, push.tool_name);
    const std::string desktop_id = relay::device_id(app);
    const std::int64_t now = unix_now();
    PhoneRequest request;
    {
        auto requests = lock_phone_requests();
        prune_phone_requests(*requests, now);
        auto [entry, made] = requests->try_emplace(push.action_id);
        if (made)
            entry->second = PhoneRequest{fresh_nonce(), desktop_id, std::min(push.expires_at, now + CHALLENGE_LIFETIME_SECS), proof_required};
        request = entry->second;
    }
    auto payload = build_request_payload(push, request, any_phone_trusted(app));
    if (!payload) {
        log::warn(PUSH_LOG, "[approval] Not pushed to the phone: {}", payload.error());
        return;
    }
    SendMark snapshot{push.action_id, 0, 0};
    {
        auto pushes = lock_pending_pushes();
        if (!pushes->contains(push.action_id)) {
            while (pushes->size() > MAX_PENDING_PUSHES - 1) drop_earliest_expiring(*pushes);
            pushes->emplace(push.action_id, PendingPush{push.origin, *payload, request.expires_at, 0, 0});
        }
        PendingPush& entry = pushes->at(push.action_id);
        snapshot.previous_last_sent = entry.last_sent;
        snapshot.previous_resends = entry.resends;
        entry.last_sent = now;
        entry.resends = 0;
    }
    auto sent = relay::send_to_phones(app, "approval.request", *payload);
    if (sent) return;
    phone_push_update(snapshot, now);
    log::warn(PUSH_LOG, "[approval] Not pushed to the phone yet ({}); it is re-sent when the relay reconnects", sent.error());
    spawn_resend(app, push.action_id);
}

void forget(const std::string& action_id) { lock_pending_pushes()->erase(action_id); }

void spawn_resend(shell::App& app, const std::string& action_id) { retry_step(app, action_id, 0); }

std::size_t resend_pending(shell::App& app, std::string_view reason, const std::optional<std::string>& only_id, bool heartbeat) {
    if (lock_pending_pushes()->empty()) return 0;
    std::set<std::string> still_pending;
    if (auto queue = approval_gate::approval_queue_state(app))
        approval_gate::with_pending(*queue, [&](const auto& pending) {
            for (const auto& [id, entry] : pending) still_pending.insert(id);
        });
    const std::int64_t now = unix_now();

    std::set<std::string> origins;
    for (const auto& [id, push] : *lock_pending_pushes()) origins.insert(push.origin);
    std::set<std::string> closed;  // origins whose route is now 0
    for (const auto& origin : origins)
        if (approval_phone_route(app, origin) == 0) closed.insert(origin);

    struct Copy {
        std::string id;
        nlohmann::json payload;
        SendMark snapshot;
    };
    std::vector<Copy> copies;
    {
        auto pushes = lock_pending_pushes();
        std::erase_if(*pushes, [&](const auto& entry) { return !still_pending.contains(entry.first) || entry.second.expires_at <= now; });
        std::vector<std::pair<std::string, PendingPush*>> ordered;
        for (auto& [id, push] : *pushes) ordered.emplace_back(id, &push);
        std::ranges::sort(ordered, [](const auto& a, const auto& b) {
            return std::tie(a.second->expires_at, a.first) < std::tie(b.second->expires_at, b.first);
        });
        for (auto& [id, push] : ordered) {
            if (only_id && *only_id != id) continue;
            if (closed.contains(push->origin)) continue;
            if (push->last_sent > now - RESEND_GUARD_SECS) {
                if (!heartbeat) push->resends = 0;
                continue;
            }
            if (heartbeat && push->resends >= HEARTBEAT_RESENDS) continue;
            copies.push_back({id, push->payload, {id, push->last_sent, push->resends}});
            push->last_sent = now;
            push->resends = heartbeat ? static_cast<std::uint8_t>(std::min<int>(push->resends + 1, UINT8_MAX)) : 0;
        }
    }

    const bool trusted = any_phone_trusted(app);
    std::size_t count = 0;
    for (auto& copy : copies) {
        if (copy.payload.is_object()) {
            auto proof = copy.payload.find("proof_required");
            const bool required = proof == copy.payload.end() || *proof != false;
            copy.payload["requires_desktop_approval"] = required && !trusted;
        }
        auto sent = relay::send_to_phones(app, "approval.request", copy.payload);
        if (sent) {
            ++count;
            log::info(PUSH_LOG, "[approval] Re-sent to the phone ({}): {}", reason, copy.id);
        } else {
            phone_push_update(copy.snapshot, now);
            log::warn(PUSH_LOG, "[approval] Re-send to the phone failed ({}): {}: {}", reason, copy.id, sent.error());
        }
    }
    return count;
}

}  // namespace qir::phone_push
