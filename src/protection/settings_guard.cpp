#include "protection/settings_guard.hpp"

namespace qir::security_settings {
namespace {

std::mutex GUARD_LOCK;

}  // namespace

GuardHold hold_guard() { return GuardHold(std::unique_lock(GUARD_LOCK)); }

std::optional<GuardHold> try_hold_guard() {
    std::unique_lock hold(GUARD_LOCK, std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    return GuardHold(std::move(hold));
}

}  // namespace qir::security_settings
