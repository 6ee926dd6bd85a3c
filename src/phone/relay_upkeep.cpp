// The relay's keys kept current: the legacy relay's key fetched from the account service while
// that relay may still be used (and forgotten once it may not), and the re-keys of the
// end-to-end sessions that are due.
#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/phone_crypto.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/relay.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "shell/http_exchange.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

namespace qir::relay {
namespace {

constexpr std::string_view UPKEEP_LOG = "qir_desktop_lib::relay";
constexpr std::string_view KEY_PATH = "/api/qir/relay/key/";

std::atomic<bool> LEGACY_KEY_RETIRED{false};

Result<std::string> key_endpoint(shell::App& app) {
    std::string base = TRY(security_settings::safe_platform_base_url(app));
    while (base.ends_with('/')) base.pop_back();
    return base + std::string(KEY_PATH);
}

// The 32 bytes of a valid reply's "key"; nothing for any other body.
std::optional<LegacyKey> key_of(const std::string& body) {
    auto value = json_depth::parse(body);
    if (!value.is_object()) return std::nullopt;
    auto key = value.find("key");
    if (key == value.end() || !key->is_string()) return std::nullopt;
    auto decoded = encoding::base64_decode(key->get_ref<const std::string&>());
    if (!decoded || decoded->size() != 32) return std::nullopt;
    LegacyKey out{};
    std::copy(decoded->begin(), decoded->end(), out.begin());
    phone_crypto::wipe(*decoded);
    return out;
}

}  // namespace

void fetch_legacy_key(shell::App& app, const std::string& token) {
    auto relay = relay_state(app);
    if (!legacy_relay_allowed(app) || LEGACY_KEY_RETIRED.load(std::memory_order_acquire)) {
        if (relay) clear_legacy_keys(*relay);
        return;
    }
    auto endpoint = key_endpoint(app);
    if (!endpoint) {
        log::warn(UPKEEP_LOG, "[relay] relay key not fetched: {}", endpoint.error());
        return;
    }
    shell::http_exchange::Request request;
    request.url = std::move(*endpoint);
    request.headers = {{"Authorization", "Bearer " + token}};
    request.time_limit = KEY_FETCH_TIME_LIMIT;
    // The reply is a small JSON object holding one key.
    request.body_limit = KEY_REPLY_MAX_BYTES;
    auto reply = shell::http_exchange::send(request);
    if (reply && reply->cut) reply = fail(fmt::format("the reply was larger than {} bytes, so it was not read", KEY_REPLY_MAX_BYTES));
    if (!reply) {
        log::warn(UPKEEP_LOG, "[relay] relay key fetch failed ({}) — legacy relay messages are refused until a key is fetched", reply.error());
        return;
    }
    if (reply->status == 410) {
        LEGACY_KEY_RETIRED.store(true, std::memory_order_release);
        if (relay) clear_legacy_keys(*relay);
        log::info(UPKEEP_LOG, "[relay] the server retired the legacy relay key; only end-to-end sessions remain");
        return;
    }
    auto key = reply->success() ? key_of(reply->body) : std::nullopt;
    if (!key) {
        log::warn(UPKEEP_LOG, "[relay] relay key fetch HTTP {} — legacy relay messages are refused until a key is fetched", reply->status);
        return;
    }
    if (relay) {
        auto installed = relay->legacy_key.lock();
        if (*installed && **installed != *key) *relay->previous_legacy_key.lock() = *installed;
        *installed = *key;
    }
    phone_crypto::wipe(key->data(), key->size());
    log::info(UPKEEP_LOG, "[relay] legacy payload key installed (until the end-to-end cutoff)");
}

void maintain_sessions(shell::App& app) {
    const auto now = static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count(), 0));
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return;

    bool has_sessions = false;
    {
        auto held = state->lock();
        auto sessions = e2e_sessions::load_sessions(*held);
        has_sessions = sessions && !(*sessions)->empty();
    }
    if (has_sessions && !legacy_disabled(app))
        if (auto written = settings::set_string(app, "e2e_legacy_disabled", "true"); !written)
            log::warn(UPKEEP_LOG, "[relay] could not record that legacy is off (retried hourly): {}", written.error());

    std::vector<e2e_sessions::SealedMessage> rekeys;
    {
        auto held = state->lock();
        for (const auto& sid : session_targets(*held))
            if (e2e_sessions::rekey_due(*held, sid, now))
                if (auto started = e2e_sessions::start_rekey(*held, sid, now)) rekeys.push_back(std::move(*started));
    }
    auto relay = relay_state(app);
    for (const auto& message : rekeys) {
        auto sent = relay ? send_frame(*relay, message) : Result<void>(fail("Relay not connected"));
        if (!sent) log::warn(UPKEEP_LOG, "[relay] could not send a re-key: {}", sent.error());
    }
}

}  // namespace qir::relay
