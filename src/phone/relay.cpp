#include "phone/relay.hpp"

#include "core/util.hpp"
#include "phone/e2e_sessions.hpp"
#include "protection/guarded_settings.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "storage/keystore.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

namespace qir::relay {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::relay";
constexpr std::string_view NOT_CONNECTED = "Relay not connected";

std::atomic<bool> LOOP_STARTED{false};

// The account's access token: the vault entry, else the older plain setting; empty when
// signed out.
std::string access_token(shell::App& app) {
    if (auto token = keystore::get_secret("auth.access_token"); token && !token->empty()) return *token;
    return settings::get_string(app, "auth_access_token").value_or("");
}

}  // namespace

std::shared_ptr<RelayState> relay_state(shell::App& app) { return app.state().try_get<RelayState>(); }

std::string device_id(shell::App& app) {
    if (auto stored = settings::get_string(app, "device_id")) return *stored;
    std::string fresh = util::uuid_v4();
    (void)settings::set_string(app, "device_id", fresh);
    return fresh;
}

bool legacy_relay_allowed(shell::App& app) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    if (std::max<std::int64_t>(now, 0) >= LEGACY_CUTOFF_UNIX) return false;
    if (settings::get_string(app, "e2e_legacy_disabled") == "true") return false;
    if (auto state = e2e_sessions::e2e_replay_state(app)) {
        std::lock_guard guard(state->lock);
        auto sessions = e2e_sessions::load_sessions(*state);
        if (!sessions || !(*sessions)->empty()) return false;
    }
    return true;
}

Result<void> ws_send(RelayState& state, std::string_view text) {
    std::lock_guard guard(state.sender_lock);
    if (!state.sender) return fail(std::string(NOT_CONNECTED));
    return state.sender(text);
}

Result<void> send_frame(RelayState& state, const e2e_sessions::SealedMessage& message) {
    nlohmann::json frame{{"type", message.message_type},
                         {"target_device_id", message.phone_device_id},
                         {"encrypted", true},
                         {"payload", message.envelope}};
    return ws_send(state, frame.dump());
}

Attempt connect_once(shell::App& app) {
    if (access_token(app).empty()) return Attempt::SignedOut;
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info(LOG, "[relay] the relay connection is not available yet");
    return Attempt::Unavailable;
}

rt::Timer run_relay_loop(shell::App& app, AttemptFn attempt) {
    auto attempts = std::make_shared<std::uint64_t>(0);
    return rt::run_loop(rt::Duration::zero(), [&app, attempt = std::move(attempt), attempts](std::stop_token) -> std::optional<rt::Duration> {
        auto back_off = [&]() -> rt::Duration {
            auto delay = RECONNECT_DELAYS[std::min<std::uint64_t>(*attempts, RECONNECT_DELAYS.size() - 1)];
            log::info(LOG, "[relay] Reconnecting in {}s...", delay.count());
            ++*attempts;
            return delay;
        };
        switch (attempt(app)) {
            case Attempt::SignedOut:
                return SIGNED_OUT_RECHECK;
            case Attempt::BadUrl:
                return BAD_URL_RETRY;
            case Attempt::ConnectFailed:
                return back_off();
            case Attempt::Disconnected:
                *attempts = 0;
                return back_off();
            case Attempt::EndpointMissing:
                LOOP_STARTED.store(false, std::memory_order_release);
                return std::nullopt;
            case Attempt::Unavailable:
                // Announced once by the attempt; waiting the longest step keeps the log quiet.
                return RECONNECT_DELAYS.back();
        }
        return RECONNECT_DELAYS.back();
    });
}

rt::Timer start_relay(shell::App& app) {
    if (LOOP_STARTED.exchange(true)) {
        log::debug(LOG, "[relay] start_relay called again — one loop already running");
        return {};
    }
    return run_relay_loop(app, connect_once);
}

}  // namespace qir::relay
