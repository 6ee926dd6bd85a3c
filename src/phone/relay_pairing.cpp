#include "phone/relay_pairing.hpp"

#include "core/log.hpp"
#include "phone/e2e_activation.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/pairing.hpp"
#include "phone/phone_proof.hpp"
#include "phone/phone_push.hpp"
#include "phone/relay.hpp"
#include "phone/relay_message.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/security_settings_phones.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/phone_keys.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::relay {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::relay";
constexpr std::string_view NOT_CONNECTED = "Relay not connected";
constexpr std::string_view PHONE_PAIRING_CHANGED = "phone-pairing-changed";

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
}

}  // namespace

void dispatch_pairing(shell::App& app, const RelayMessage& message) {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds_now(), 0));
    if (message.type == "phone_key.offer") {
        phone_proof::handle_pairing_frame(app, message.payload);
        return;
    }
    if (message.type == "pairing.reveal") {
        auto offer = e2e_sessions::handle_pairing_reveal(app, message.payload, now);
        if (!offer) {
            log::warn(LOG, "[phone_proof] pairing reveal refused: {}", e2e_sessions::debug_form(offer.error()));
            refuse_unknown_device(app, "pairing.reveal", e2e_sessions::reason_code(offer.error()), message.source_device_type);
            return;
        }
        (void)phone_proof::emit_pair_offer(app, *offer);  // an interface that is gone cannot be told
        return;
    }
    if (message.type == "pairing.confirm") {
        std::vector<std::string> trusted;
        for (const auto& phone : security_settings::trusted_phones(app))
            if (auto fingerprint = phone_keys::key_fingerprint(phone.public_key)) trusted.push_back(*fingerprint);
        auto state = e2e_sessions::e2e_replay_state(app);
        auto outcome = e2e_sessions::handle_pairing_confirm(state.get(), message.payload, trusted, now);
        using Kind = e2e_sessions::ConfirmOutcome::Kind;
        switch (outcome.kind) {
            case Kind::NoState:
                refuse_unknown_device(app, message.type, "no_session", message.source_device_type);
                return;
            case Kind::Error:
                refuse_unknown_device(app, message.type, e2e_sessions::reason_code(outcome.error), message.source_device_type);
                return;
            case Kind::Waiting:
                app.emit(std::string(PHONE_PAIRING_CHANGED), nullptr);
                return;
            case Kind::Activated:
                activate_e2e_session(app, *outcome.record);
                return;
        }
    }
}

void activate_e2e_session(shell::App& app, const e2e_sessions::ActivationRecord& record) {
    if (auto written = settings::set_string(app, "e2e_legacy_disabled", "true"); !written)
        log::warn(LOG, "[relay] could not record that legacy is off: {}", written.error());
    auto relay = relay_state(app);
    if (relay) clear_legacy_keys(*relay);
    audit::record_deferred(app, "e2e_session", record.key_id, record.label, "activated");
    for (const auto& sid : record.replaced) log::info(LOG, "[relay] e2e session {} replaced", sid);
    auto send = [&](const e2e_sessions::SealedMessage& message) {
        return relay ? send_frame(*relay, message) : Result<void>(fail(std::string(NOT_CONNECTED)));
    };
    if (auto sent = send(record.ready); !sent) log::warn(LOG, "[relay] could not send e2e.ready: {}", sent.error());
    if (record.first_rekey)
        if (auto sent = send(*record.first_rekey); !sent) log::warn(LOG, "[relay] could not start the first re-key: {}", sent.error());
    app.emit(std::string(PHONE_PAIRING_CHANGED), nullptr);
    (void)phone_push::resend_pending(app, "session ready");  // each outcome is logged there
}

}  // namespace qir::relay
