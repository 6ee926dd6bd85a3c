#include "phone/relay_commands.hpp"

#include "core/log.hpp"
#include "phone/e2e_activation.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/relay.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::relay {
namespace {

constexpr std::string_view TYPE_REFUSED = "Not sent: that message type is not one the window may send.";
constexpr std::string_view RESERVED_PREFIXES[] = {"e2e.", "pairing.", "phone_key.", "desktop_key.", "approval."};
constexpr std::size_t MAX_TYPE_BYTES = 64;

}  // namespace

nlohmann::json relay_status(shell::App& app) {
    bool connected = false;
    bool legacy_key = false;
    if (auto relay = relay_state(app)) {
        connected = *relay->connected.lock();
        legacy_key = relay->legacy_key.lock()->has_value();
    }
    std::size_t sessions = 0;
    if (auto state = e2e_sessions::e2e_replay_state(app)) {
        auto held = state->lock();
        sessions = session_targets(*held).size();
    }
    const bool legacy = legacy_relay_allowed(app);
    const std::string e2e = sessions > 0 ? "v2" : (legacy_key && legacy ? "legacy" : "none");
    return nlohmann::json{{"connected", connected}, {"e2e", e2e}, {"sessions", sessions}, {"encrypted", e2e != "none"},
                          {"device_id", device_id(app)}};
}

bool window_may_send(std::string_view type) {
    for (auto prefix : RESERVED_PREFIXES)
        if (type.starts_with(prefix)) return false;
    return !type.empty() && type.size() <= MAX_TYPE_BYTES && std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    });
}

Result<void> relay_send(shell::App& app, std::string_view type, const nlohmann::json& payload) {
    if (!window_may_send(type)) return fail(std::string(TYPE_REFUSED));
    TRY_VOID(send_to_phones(app, type, payload));
    return {};
}

}  // namespace qir::relay

namespace qir::e2e_sessions {
namespace {

constexpr std::string_view E2E_UNAVAILABLE = "End-to-end encryption is unavailable on this computer.";
constexpr std::string_view NO_PHONE_SESSION = "This phone has no end-to-end session yet. Pair it again from QIR Mobile.";

}  // namespace

Result<void> e2e_rotate_now(shell::App& app, const std::string& fingerprint) {
    auto state = e2e_replay_state(app);
    if (!state) return fail(std::string(E2E_UNAVAILABLE));
    const auto now = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count(), 0));
    std::vector<SealedMessage> rekeys;
    {
        auto held = state->lock();
        for (const auto& sid : phones_with_fingerprint(*held, fingerprint)) rekeys.push_back(TRY(start_rekey(*held, sid, now)));
    }
    if (rekeys.empty()) return fail(std::string(NO_PHONE_SESSION));
    auto relay = relay::relay_state(app);
    for (const auto& message : rekeys) {
        if (!relay) return fail("Relay not connected");
        TRY_VOID(relay::send_frame(*relay, message));
    }
    audit::record_deferred(app, "e2e_session", fingerprint, "rotate keys now", "rekey_started");
    return {};
}

}  // namespace qir::e2e_sessions

namespace qir::relay_commands {

Result<nlohmann::json> relay_status(shell::App& app, const shell::Args&) { return relay::relay_status(app); }

Result<nlohmann::json> relay_send(shell::App& app, const shell::Args& args) {
    auto type = TRY(args.text("msgType"));
    auto payload = TRY(args.value("payload"));
    (void)TRY(args.opt<std::string>("targetDeviceId"));  // read so that a malformed one is refused; every phone gets the message
    TRY_VOID(relay::relay_send(app, type, *payload));
    return nullptr;
}

Result<nlohmann::json> e2e_rotate_now(shell::App& app, const shell::Args& args) {
    auto fingerprint = TRY(args.text("fingerprint"));
    TRY_VOID(e2e_sessions::e2e_rotate_now(app, fingerprint));
    return nullptr;
}

}  // namespace qir::relay_commands
