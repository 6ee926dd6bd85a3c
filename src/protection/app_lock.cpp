#include "protection/app_lock.hpp"

#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "core/log.hpp"
#include "storage/audit.hpp"
#include "protection/local_auth.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <exception>
#include <limits>
#include <string>

namespace qir::app_lock {

std::atomic<bool> LOCKED{false};
std::atomic<std::uint64_t> LAST_ACTIVITY{0};

namespace {

constexpr const char* AUDIT_ACTION = "app_lock";
constexpr const char* TARGET_LOCK = "app_lock_now";
constexpr const char* TARGET_UNLOCK = "app_unlock";

std::uint64_t now_seconds() {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    return since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
}

// The idle limit in seconds; a number of minutes too large to count in seconds never runs out.
std::uint64_t limit_seconds(std::uint64_t minutes) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    return minutes > MAX / 60 ? MAX : minutes * 60;
}

// Seconds since the last activity; 0 when the clock has gone back past it.
std::uint64_t idle_seconds(std::uint64_t last) {
    const std::uint64_t now = now_seconds();
    return now > last ? now - last : 0;
}

// One pass of the idle check.
void auto_lock_check(shell::App& app) {
    const std::uint64_t minutes = auto_lock_minutes(app);
    if (minutes == 0 || LOCKED.load()) return;
    std::uint64_t last = LAST_ACTIVITY.load();
    if (last == 0) {
        // The idle period starts at this check; activity reported meanwhile wins.
        LAST_ACTIVITY.compare_exchange_strong(last, now_seconds());
        return;
    }
    if (idle_seconds(last) >= limit_seconds(minutes)) lock_now(app);
}

}  // namespace

std::uint64_t auto_lock_minutes(shell::App& app) {
    auto text = settings::get_string(app, MINUTES_KEY);
    if (!text) return 0;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t minutes = 0;
    // from_chars takes neither a sign nor spaces for an unsigned number.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), minutes);
    if (error != std::errc{} || end != digits.data() + digits.size()) return 0;
    return minutes;
}

rt::Timer spawn_auto_lock(shell::App& app) {
    return rt::run_every(CHECK_PERIOD, CHECK_PERIOD, [&app](std::stop_token) {
        try {
            auto_lock_check(app);
        } catch (const std::exception& e) {
            // The lock must keep watching even if one pass fails.
            log::warn(LOG, "[lock] idle check failed: {}", e.what());
        }
    });
}

void lock_now(shell::App& app) {
    // The exchange makes one lock give one log line, one audit entry and one event, even
    // when the idle check and app_lock_now race.
    if (LOCKED.exchange(true)) return;
    log::info(LOG, "{}", LOCKED_LOG);
    audit::record_deferred(app, AUDIT_ACTION, TARGET_LOCK, "", "locked");
    app.emit(EVENT, nlohmann::json{{"locked", true}});
}

Result<nlohmann::json> app_touch_activity(shell::App&, const shell::Args&) {
    // While locked the idle clock stands still; it restarts at unlock.
    if (!LOCKED.load()) LAST_ACTIVITY.store(now_seconds());
    return nlohmann::json(nullptr);
}

Result<nlohmann::ordered_json> app_lock_status(shell::App& app, const shell::Args&) {
    const std::uint64_t minutes = auto_lock_minutes(app);
    const bool locked = LOCKED.load();
    nlohmann::ordered_json remaining = nullptr;
    if (minutes != 0 && !locked) {
        const std::uint64_t limit = limit_seconds(minutes);
        const std::uint64_t last = LAST_ACTIVITY.load();
        if (last == 0) remaining = limit;
        else {
            const std::uint64_t idle = idle_seconds(last);
            remaining = limit > idle ? limit - idle : 0;
        }
    }
    // A fixed record: its members in this order.
    return nlohmann::ordered_json{{"locked", locked}, {"timeout_minutes", minutes}, {"seconds_remaining", remaining}};
}

Result<nlohmann::json> app_lock_now(shell::App& app, const shell::Args&) {
    lock_now(app);
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> app_unlock(shell::App& app, const shell::Args& args) {
    auto token = TRY(args.text("authToken"));
    if (!local_auth::consume_auth_token(UNLOCK_SCOPE, token)) {
        audit::record_deferred(app, AUDIT_ACTION, TARGET_UNLOCK, "", "rejected");
        return fail(TOKEN_REFUSED);
    }
    // The idle clock restarts before the flag clears, so an idle check in between cannot
    // lock again at once on the old activity time.
    LAST_ACTIVITY.store(now_seconds());
    LOCKED.store(false);
    log::info(LOG, "{}", UNLOCKED_LOG);
    audit::record_deferred(app, AUDIT_ACTION, TARGET_UNLOCK, "", "unlocked");
    app.emit(EVENT, nlohmann::json{{"locked", false}});
    return nlohmann::json(nullptr);
}

}  // namespace qir::app_lock
