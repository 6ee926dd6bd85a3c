#pragma once
// Approval requests on the phone: how a request relates to the phone (the route), whether the
// phone's answer must carry a signed proof, the registry of the pushes still waiting for an
// answer (the challenge of each request is in phone/phone_requests.hpp), the first send of a
// request, and the re-sends when the phone could not be reached.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "phone/phone_requests.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}
namespace qir::approval_gate {
struct PhonePush;
}

namespace qir::phone_push {

// ---- the route ----

// What the remote-job worker knows: the ids of the jobs the phone started, and how many of
// its non-deploy jobs run now. The worker sits beside the phone link, so the start-up installs
// the reader.
struct RemoteJobFacts {
    std::set<std::string> phone_started;
    std::uint64_t running = 0;
};
using RemoteJobReader = RemoteJobFacts (*)();
void set_remote_job_reader(RemoteJobReader reader);

// 0: made on this computer while the phone may not approve desktop requests; 1: the request
// came from the phone and is approved there; 2: the phone may approve it.
std::uint8_t approval_phone_route(shell::App& app, std::string_view origin);

// Whether the phone's approval must carry a signed proof: always, except for the outbound
// tools of a request that did not come from a remote job.
bool remote_approval_allowed(std::string_view origin, std::string_view tool_name);

// ---- the pending push registry ----

struct PendingPush {
    std::string origin;
    nlohmann::json payload;  // the "approval.request" payload as first built
    std::int64_t expires_at = 0;
    std::int64_t last_sent = 0;  // when a send was last started
    std::uint8_t resends = 0;    // heartbeat re-sends since another kind of send
};
using PendingPushes = std::map<std::string, PendingPush>;  // by action id
inline constexpr std::size_t MAX_PENDING_PUSHES = 64;
Locked<PendingPushes>::Guard lock_pending_pushes();

// A send's mark on one entry, kept so that a failed send can be undone.
struct SendMark {
    std::string action_id;
    std::int64_t previous_last_sent = 0;
    std::uint8_t previous_resends = 0;
};
// After a failed send: puts the previous values back while the entry still holds `mark`.
void phone_push_update(const SendMark& snapshot, std::int64_t mark);

// ---- sending ----

// The outbound tools that a phone may approve without a proof when no remote job asked.
inline constexpr std::string_view OUTBOUND_TOOLS[] = {"gmail_send_message", "gmail_create_draft", "draft_email", "send_email",
                                                      "torvan_write"};

// The "approval.request" payload of a push whose challenge is `request`; the sentence saying
// why not when the arguments cannot be read (not JSON, or nested too deep to be hashed
// safely) or hold an integer that was rounded when read (`phone_proof::rounded_integer`):
// the phone would approve digits other than the model's.
Result<nlohmann::json> build_request_payload(const approval_gate::PhonePush& push, const PhoneRequest& request, bool any_phone_trusted);

// The first send of a request (the approval flow has checked that it is pending and routed
// to the phone): challenge, payload, pending entry, then one fan-out; a failure is undone and
// retried by spawn_resend.
void send_first(shell::App& app, const approval_gate::PhonePush& push);
// Forgets the pending entry of a request that is no longer waiting.
void forget(const std::string& action_id);

// The retry after a failed first send: 3, 10 and 30 s apart, until one re-send went out or
// the request is gone.
inline constexpr std::chrono::seconds RESEND_DELAYS[] = {std::chrono::seconds(3), std::chrono::seconds(10),
                                                         std::chrono::seconds(30)};
void spawn_resend(shell::App& app, const std::string& action_id);

// Re-sends the pushes still pending (or only `only_id`): at most once in 5 s each, and in
// heartbeat mode at most three heartbeats in a row. The number re-sent.
std::size_t resend_pending(shell::App& app, std::string_view reason, const std::optional<std::string>& only_id = std::nullopt,
                           bool heartbeat = false);
inline constexpr std::int64_t RESEND_GUARD_SECS = 5;
inline constexpr std::uint8_t HEARTBEAT_RESENDS = 3;

}  // namespace qir::phone_push
