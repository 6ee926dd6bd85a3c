#pragma once
// The pairing frames the relay carries, handed to the pairing steps, and the end of an
// activation: what the relay link does once a phone's session exists.
namespace qir::shell {
class App;
}

namespace qir::e2e_sessions {
struct ActivationRecord;
}

namespace qir::relay {

struct RelayMessage;

// The pairing frames of an inbound plain "pairing.reveal", "phone_key.offer" or
// "pairing.confirm": runs the pairing step and reports its refusals.
void dispatch_pairing(shell::App& app, const RelayMessage& message);

// Finishes an activation: legacy off for good, legacy keys forgotten, audit entry, then
// "e2e.ready" and the first "e2e.rekey" sent, and "phone-pairing-changed" announced.
// Failures are logged, never returned.
void activate_e2e_session(shell::App& app, const e2e_sessions::ActivationRecord& record);

}  // namespace qir::relay
