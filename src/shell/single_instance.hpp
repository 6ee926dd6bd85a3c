#pragma once
// Single-instance hand-over: the first launch holds a lock file and listens on a Unix
// socket in the data folder; a later launch finds the lock taken, tells the running copy
// through the socket and exits.
#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

namespace qir::shell {

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };

    // How long a later launch tries to reach the running copy before it says that it does
    // not answer (a copy that is frozen, or stopped, holds the lock but never replies).
    static constexpr std::chrono::milliseconds HAND_OVER_PATIENCE{5000};

    // Primary: `on_second_launch` is called (on a listener thread) for each later launch.
    static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(const std::filesystem::path& folder,
                                                                           std::function<void()> on_second_launch,
                                                                           std::chrono::milliseconds patience = HAND_OVER_PATIENCE);
    ~SingleInstance();

private:
    SingleInstance() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qir::shell
