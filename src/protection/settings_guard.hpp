#pragma once
// The guard that serialises the classification of every protected-setting change with its
// write: each holder reads the current value, decides and writes before releasing. Blocking,
// never held across an owner prompt; taken after the owner-prompt turn when both are. Writers
// outside the security settings that confirm a change themselves (the project-command
// approvals) hold it the same way.
#include <mutex>
#include <optional>

namespace qir::security_settings {

class GuardHold {
public:
    GuardHold(GuardHold&&) = default;
    GuardHold& operator=(GuardHold&&) = default;

private:
    friend GuardHold hold_guard();
    friend std::optional<GuardHold> try_hold_guard();
    explicit GuardHold(std::unique_lock<std::mutex> hold) : m_hold(std::move(hold)) {}
    std::unique_lock<std::mutex> m_hold;
};
// Waits for the guard.
[[nodiscard]] GuardHold hold_guard();
// Nothing when another holder has it at this moment.
[[nodiscard]] std::optional<GuardHold> try_hold_guard();

}  // namespace qir::security_settings
