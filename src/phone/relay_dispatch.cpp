#include "phone/relay_dispatch.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/phone_crypto.hpp"
#include "mcp/update_hold.hpp"
#include "phone/e2e.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/pairing.hpp"
#include "phone/phone_proof.hpp"
#include "phone/phone_push.hpp"
#include "phone/relay.hpp"
#include "protection/security_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/phone_keys.hpp"
#include "tools/approval_gate.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <deque>

namespace qir::relay {
namespace {

using nlohmann::json;

constexpr std::string_view DISPATCH_LOG = "qir_desktop_lib::relay";
constexpr std::string_view PAIRING_CHANGED_EVENT = "phone-pairing-changed";
constexpr std::string_view DESKTOP_REQUIRED = "approval.desktop_required";
constexpr std::string_view APPROVE_ON_COMPUTER = "This request came from your computer: approve it there.";

struct ProofError {
    std::string_view name;
    std::string_view sentence;
};
constexpr ProofError PROOF_ERRORS[] = {
    {"missing", "the phone sent no Face ID signature"},
    {"malformed", "the phone's Face ID signature did not match this request"},
    {"no_challenge", "the request was not issued to this phone by this computer"},
    {"wrong_desktop", "the request was not issued to this phone by this computer"},
    {"expired", "the approval arrived after the request expired"},
    {"replayed", "that approval was already used"},
    {"unknown_key", "the phone is not paired with this computer"},
    {"bad_signature", "the phone's Face ID signature did not match this request"},
};

std::atomic<WebhookForwarder> WEBHOOK_FORWARDER{nullptr};

Locked<std::optional<rt::SteadyTime>> LEGACY_REFRESH_TIME;
Locked<std::deque<std::string>> DESKTOP_NOTICES;

std::int64_t seconds_now() {
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count(), 0);
}

// An id as the log may show it: the phone's text reaches the log only when it is plain.
std::string shown_id(std::string_view id) {
    const bool plain = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
    return plain ? std::string(id) : std::string("(not a plain id)");
}

std::optional<std::string> optional_text(const json& object, const char* name, bool& malformed) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        malformed = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

void notify_phones(shell::App& app, const json& notice) {
    (void)send_to_phones(app, DESKTOP_REQUIRED, notice);  // the request stays pending either way
}

// ---- the approval response ----

void approval_response(shell::App& app, const InboundPayload& opened) {
    const json& payload = opened.payload;
    std::string id;
    bool approved = false;
    if (payload.is_object()) {
        if (auto it = payload.find("id"); it != payload.end() && it->is_string()) id = it->get<std::string>();
        if (auto it = payload.find("approved"); it != payload.end()) approved = *it == true;
    }
    if (id.empty()) {
        app.emit("relay-approval", payload);
        return;
    }
    auto queue = approval_gate::approval_queue_state(app);
    std::optional<std::string> origin;
    if (queue)
        origin = approval_gate::with_pending(*queue, [&](const auto& pending) -> std::optional<std::string> {
            auto it = pending.find(id);
            if (it == pending.end()) return std::nullopt;
            return it->second.conversation_id;
        });
    if (origin && phone_push::approval_phone_route(app, *origin) == 0) {
        log::warn(DISPATCH_LOG, "[relay] phone response to desktop request {} refused: approved on the computer", shown_id(id));
        audit::record_deferred(app, "approval_decision", "", id, "denied_remote_desktop_request");
        if (first_desktop_notice(id))
            notify_phones(app, json{{"id", id}, {"reason", APPROVE_ON_COMPUTER}, {"proof_error", "approve_on_computer"}});
        return;
    }
    if (auto hold = mcp::security_update_hold(); hold && approved) {
        log::warn(DISPATCH_LOG, "[relay] Remote approval of {} refused: a required security update is pending", shown_id(id));
        audit::record_deferred(app, "approval_decision", "security_update_required", id, "denied_security_update_required");
        if (first_desktop_notice(id))
            notify_phones(app, json{{"id", id}, {"reason", *hold}, {"proof_error", "security_update_required"}});
        return;
    }
    if (!approved) {
        if (queue && approval_gate::reject(*queue, id)) {
            phone_push::lock_phone_requests()->erase(id);
            log::info(DISPATCH_LOG, "[relay] Remote approval rejected: {}", shown_id(id));
        }
        app.emit("relay-approval", payload);
        return;
    }

    const json* proof = nullptr;
    if (auto it = payload.find("proof"); it != payload.end()) proof = &*it;
    const std::string desktop_id = device_id(app);
    const std::optional<std::string> via = opened.kind == InboundPayload::Kind::Sealed ? std::optional(opened.sid) : std::nullopt;
    const auto candidates = candidate_phones(security_settings::trusted_phones(app), via ? session_fingerprint(via, app) : std::nullopt);
    const std::int64_t now = seconds_now();
    if (!queue) {
        app.emit("relay-approval", payload);
        return;
    }

    struct Decision {
        enum class Kind { Gone, SiteMismatch, ProofRefused, Approved };
        Kind kind = Kind::Gone;
        std::string tool;
        std::string mismatch;
        phone_proof::ProofVerdict verdict = phone_proof::ProofVerdict::Missing;
        bool signed_proof = false;
    };
    Decision decision = approval_gate::with_pending(*queue, [&](auto& pending) {
        Decision d;
        auto it = pending.find(id);
        if (it == pending.end()) return d;
        d.tool = it->second.tool_name;
        if (auto mismatch = approval_gate::site_mismatch(it->second, run_scope::active_site())) {
            d.kind = Decision::Kind::SiteMismatch;
            d.mismatch = *mismatch;
            return d;
        }
        // The relay server holds the legacy key: an approval that did not come through an
        // end-to-end session approves only with the phone's own signature.
        const bool needs_proof = phone_push::remote_approval_allowed(it->second.conversation_id, d.tool) || request_needs_proof(id) ||
                                 opened.kind != InboundPayload::Kind::Sealed;
        if (needs_proof) {
            d.verdict = phone_proof::verify_approval_proof(proof, it->second, desktop_id, candidates, now);
            if (d.verdict != phone_proof::ProofVerdict::Verified) {
                d.kind = Decision::Kind::ProofRefused;
                return d;
            }
            d.signed_proof = true;
        }
        (void)approval_gate::take_pending(pending, id);  // leaving the queue unrejected approves the waiting call
        d.kind = Decision::Kind::Approved;
        return d;
    });

    switch (decision.kind) {
        case Decision::Kind::Gone:
            break;
        case Decision::Kind::SiteMismatch:
            audit::record_deferred(app, "approval_decision", decision.tool, id, "denied_site_mismatch");
            log::warn(DISPATCH_LOG, "[relay] Remote approval refused: {}", decision.mismatch);
            if (first_desktop_notice(id))
                notify_phones(app, json{{"id", id}, {"tool_name", decision.tool}, {"reason", decision.mismatch}, {"proof_error", "site_mismatch"}});
            break;
        case Decision::Kind::ProofRefused: {
            const auto code = static_cast<std::uint8_t>(decision.verdict);
            const std::string name(proof_error_name(code));
            audit::record_deferred(app, "approval_decision", decision.tool, fmt::format("{} proof={}", id, name), "denied_remote_needs_local_auth");
            log::warn(DISPATCH_LOG, "[relay] Remote approval of {} ({}) refused: it needs Touch ID on the desktop or a signed phone proof ({})",
                      decision.tool, id, name);
            const std::string reason =
                candidates.empty()
                    ? fmt::format("{} needs approval on your computer, or Face ID from a phone paired with it. It was not approved from the "
                                  "phone and is still waiting there.",
                                  decision.tool)
                    : fmt::format("{} was not approved from the phone: {}. It is still waiting on your computer: approve it there.",
                                  decision.tool, proof_error_sentence(code));
            notify_phones(app, json{{"id", id}, {"tool_name", decision.tool}, {"reason", reason}, {"proof_error", name}});
            if (first_desktop_notice(id)) app.emit("approval-desktop-required", json{{"id", id}, {"tool_name", decision.tool}, {"reason", name}});
            break;
        }
        case Decision::Kind::Approved: {
            const std::string outcome = decision.signed_proof ? "approved_remote_signed" : "approved_remote";
            audit::record_deferred(app, "approval_decision", decision.tool, id, outcome);
            log::info(DISPATCH_LOG, "[relay] Remote approval accepted ({}): {}", outcome, id);
            break;
        }
    }
    app.emit("relay-approval", payload);
}

// ---- the other steps ----

void webhook_step(shell::App& app, const json& payload) {
    std::string event = "unknown";
    json data;
    if (payload.is_object()) {
        if (auto it = payload.find("event_type"); it != payload.end() && it->is_string()) event = it->get<std::string>();
        if (auto it = payload.find("data"); it != payload.end()) data = *it;
    }
    log::info(DISPATCH_LOG, "[relay] Received webhook event: {}", reported_type(event));
    app.emit("webhook-received", json{{"event", event}, {"payload", data}, {"source", "relay"}});
    if (auto forward = WEBHOOK_FORWARDER.load()) forward(app, event, data);
}

void rekey_ack_step(shell::App& app, const std::string& sid, const json& payload) {
    auto ack = e2e_sessions::handle_rekey_ack(app, sid, payload);
    using Kind = e2e_sessions::RekeyAck::Kind;
    switch (ack.kind) {
        case Kind::Ignored:
            log::info(DISPATCH_LOG, "[relay] a re-key acknowledgement for another epoch was ignored");
            return;
        case Kind::Failed:
            log::warn(DISPATCH_LOG, "[relay] re-key acknowledgement refused: {}", ack.error);
            return;
        case Kind::NoState:
            return;
        case Kind::Ready:
            break;
    }
    auto relay = relay_state(app);
    auto sent = relay ? send_frame(*relay, *ack.ready) : Result<void>(fail("Relay not connected"));
    if (!sent) log::warn(DISPATCH_LOG, "[relay] could not send e2e.ready: {}", sent.error());
    app.emit(std::string(PAIRING_CHANGED_EVENT), nullptr);
    (void)phone_push::resend_pending(app, "session re-keyed");  // the number re-sent is for the log
}

void revocation_step(shell::App& app, const std::string& sid) {
    auto revoked = revoke_phone_session(app, sid);
    if (revoked.kind == Revocation::Kind::Deleted)
        audit::record_deferred(app, "e2e_session", revoked.phone_fp.value_or(""), "revoked by the phone", "revoked");
    app.emit(std::string(PAIRING_CHANGED_EVENT), nullptr);
}

void command_event(shell::App& app, const RelayMessage& message, const json& payload) {
    app.emit("relay-command", json{{"type", message.type},
                                   {"source_device_id", text_or_null(message.source_device_id)},
                                   {"source_device_type", text_or_null(message.source_device_type)},
                                   {"payload", payload}});
}

bool looks_like_envelope(const json& payload) {
    return payload.is_string() && !payload.get_ref<const std::string&>().empty() && payload.get_ref<const std::string&>()[0] == '{';
}

}  // namespace

Result<RelayMessage> decode_relay_message(std::string_view text) {
    json value = json_depth::parse(text);
    if (value.is_discarded()) return fail("not JSON, or nested too deep");
    if (!value.is_object()) return fail("not a JSON object");
    auto type = value.find("type");
    if (type == value.end() || !type->is_string()) return fail("missing field `type`");
    RelayMessage message;
    message.type = type->get<std::string>();
    if (auto it = value.find("payload"); it != value.end()) message.payload = std::move(*it);
    if (auto it = value.find("encrypted"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean()) return fail("`encrypted` is not a boolean");
        message.encrypted = it->get<bool>();
    }
    bool malformed = false;
    message.source_device_id = optional_text(value, "source_device_id", malformed);
    message.source_device_type = optional_text(value, "source_device_type", malformed);
    message.device_type = optional_text(value, "device_type", malformed);
    message.status = optional_text(value, "status", malformed);
    if (malformed) return fail("a device field is not text");
    if (auto it = value.find("ts"); it != value.end() && !it->is_null()) {
        if (!it->is_number()) return fail("`ts` is not a number");
        message.ts = it->get<double>();
    }
    return message;
}

InboundPayload open_inbound_payload(shell::App& app, const RelayMessage& message) {
    auto refused = [](std::string_view reason) { return InboundPayload{InboundPayload::Kind::Refused, {}, {}, reason}; };
    const bool legacy_allowed = legacy_relay_allowed(app);
    std::optional<LegacyKey> key, previous;
    if (auto relay = relay_state(app)) {
        key = *relay->legacy_key.lock();
        previous = *relay->previous_legacy_key.lock();
    }
    auto wipe_keys = [&] {
        if (key) phone_crypto::wipe(key->data(), key->size());
        if (previous) phone_crypto::wipe(previous->data(), previous->size());
    };

    if (looks_like_envelope(message.payload)) {
        wipe_keys();
        if (!message.encrypted) return refused(NOT_ENCRYPTED);
        auto state = e2e_sessions::e2e_replay_state(app);
        if (!state) return refused(NO_SESSION_REASON);
        std::expected<e2e::Opened, e2e::OpenError> opened = std::unexpected(e2e::OpenError::NoSession);
        {
            auto held = state->lock();
            opened = e2e::open_envelope(*held, message.payload.get_ref<const std::string&>(), e2e::Channel::Relay, message.type, std::nullopt);
        }
        if (!opened) {
            switch (opened.error()) {
                case e2e::OpenError::NoSession: return refused(NO_SESSION_REASON);
                case e2e::OpenError::NotAccepted: return refused(UNDECRYPTABLE);
                case e2e::OpenError::Malformed: return refused(BAD_VERSION);
                case e2e::OpenError::Replay: return refused(REPLAYED);
            }
            return refused(UNDECRYPTABLE);
        }
        json value = json_depth::parse(std::string_view(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size()));
        if (value.is_discarded()) return refused(UNDECRYPTABLE);
        return InboundPayload{InboundPayload::Kind::Sealed, opened->sid, std::move(value), {}};
    }
    if (message.encrypted) {
        if (!legacy_allowed) {
            wipe_keys();
            return refused(LEGACY_REFUSED);
        }
        auto value = open_legacy_payload(message, key);
        if (!value && previous) value = open_legacy_payload(message, previous);
        wipe_keys();
        if (!value) return refused(UNDECRYPTABLE);
        return InboundPayload{InboundPayload::Kind::Legacy, {}, std::move(*value), {}};
    }
    wipe_keys();
    const bool pairing_type = message.type == "pairing.reveal" || message.type == "phone_key.offer" || message.type == "pairing.confirm";
    if (pairing_type && message.source_device_id && *message.source_device_id != "server" && message.payload.is_object())
        return InboundPayload{InboundPayload::Kind::Pairing, {}, message.payload, {}};
    if (plain_frame_allowed(message.type, message.source_device_id)) return InboundPayload{InboundPayload::Kind::Plain, {}, message.payload, {}};
    return refused(NOT_ENCRYPTED);
}

void dispatch_inbound(shell::App& app, const RelayMessage& message) {
    InboundPayload opened = open_inbound_payload(app, message);
    if (opened.kind == InboundPayload::Kind::Refused && opened.reason == UNDECRYPTABLE && message.encrypted &&
        !looks_like_envelope(message.payload) && refresh_legacy_key(app))
        opened = open_inbound_payload(app, message);
    if (opened.kind == InboundPayload::Kind::Refused) {
        refuse_unknown_device(app, message.type, opened.reason, message.source_device_type);
        return;
    }
    if (opened.kind == InboundPayload::Kind::Pairing) {
        dispatch_pairing(app, message);
        return;
    }
    const bool sealed = opened.kind == InboundPayload::Kind::Sealed;
    const bool trusted_road = sealed || opened.kind == InboundPayload::Kind::Legacy;
    const std::string& type = message.type;
    if ((type == "command" || type == "chat.message") && trusted_road) {
        command_event(app, message, opened.payload);
    } else if (type == "job.submitted" && trusted_road) {
        app.emit("relay-job", json{{"action", "new"}, {"payload", opened.payload}});
    } else if (type == "approval.response" && trusted_road) {
        approval_response(app, opened);
    } else if (type == "device.status") {
        // The number re-sent is for the log.
        if (!sealed && phone_came_online(message)) (void)phone_push::resend_pending(app, "phone online");
        app.emit("relay-device-status", opened.payload);
    } else if (type == "webhook.event" && !sealed) {
        webhook_step(app, opened.payload);
    } else if (type == "heartbeat.ack") {
        // The server's answer to the heartbeat: nothing to do.
    } else if (type == "e2e.rekey.ack" || type == "e2e.revoked") {
        if (!sealed) return;  // only a session may re-key or revoke itself
        if (type == "e2e.rekey.ack")
            rekey_ack_step(app, opened.sid, opened.payload);
        else
            revocation_step(app, opened.sid);
    } else if (type == "phone_key.offer" && opened.kind == InboundPayload::Kind::Legacy) {
        phone_proof::handle_pairing_frame(app, opened.payload);
    } else {
        log::debug(DISPATCH_LOG, "[relay] Unhandled message type: {}", reported_type(type));
    }
}

void set_webhook_forwarder(WebhookForwarder forwarder) { WEBHOOK_FORWARDER.store(forwarder); }

bool phone_came_online(const RelayMessage& message) { return message.device_type == "mobile" && message.status == "online"; }

Revocation revoke_phone_session(shell::App& app, const std::string& sid) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return {};
    auto held = state->lock();
    Revocation revocation;
    revocation.phone_fp = e2e_sessions::session_phone_fp(*held, sid);
    if (auto deleted = e2e_sessions::delete_session(*held, sid); !deleted) {
        revocation.kind = Revocation::Kind::Failed;
        revocation.error = deleted.error();
        return revocation;
    }
    revocation.kind = Revocation::Kind::Deleted;
    return revocation;
}

std::vector<std::string> trusted_key_fingerprints(const std::vector<std::string>& public_keys) {
    std::vector<std::string> fingerprints;
    for (const auto& key : public_keys)
        if (auto fingerprint = phone_keys::key_fingerprint(key)) fingerprints.push_back(*fingerprint);
    return fingerprints;
}

bool first_desktop_notice(const std::string& request_id) {
    auto notices = DESKTOP_NOTICES.lock();
    if (std::find(notices->begin(), notices->end(), request_id) != notices->end()) return false;
    if (notices->size() >= MAX_DESKTOP_NOTICES) notices->pop_front();
    notices->push_back(request_id);
    return true;
}

std::optional<std::string> session_fingerprint(const std::optional<std::string>& sid, shell::App& app) {
    if (!sid) return std::nullopt;
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return std::nullopt;
    auto held = state->lock();
    return e2e_sessions::session_phone_fp(*held, *sid);
}

std::vector<security_settings::PinnedPhone> candidate_phones(const std::vector<security_settings::PinnedPhone>& phones,
                                                             const std::optional<std::string>& fingerprint) {
    if (!fingerprint) return phones;
    std::vector<security_settings::PinnedPhone> matching;
    for (const auto& phone : phones)
        if (phone_keys::key_fingerprint(phone.public_key) == fingerprint) matching.push_back(phone);
    return matching;
}

bool request_needs_proof(const std::string& request_id) {
    auto requests = phone_push::lock_phone_requests();
    auto it = requests->find(request_id);
    return it != requests->end() && it->second.proof_required;
}

std::string_view proof_error_name(std::uint8_t code) { return code < std::size(PROOF_ERRORS) ? PROOF_ERRORS[code].name : "malformed"; }

std::string_view proof_error_sentence(std::uint8_t code) {
    return code < std::size(PROOF_ERRORS) ? PROOF_ERRORS[code].sentence : PROOF_ERRORS[1].sentence;
}

bool refresh_legacy_key(shell::App& app) {
    {
        auto last = LEGACY_REFRESH_TIME.lock();
        const auto now = rt::clock().steady_now();
        if (*last && now - **last < LEGACY_REFRESH_GAP) return false;
        *last = now;
    }
    const std::string token = access_token(app);
    if (token.empty()) return false;
    fetch_legacy_key(app, token);
    return true;
}

}  // namespace qir::relay
