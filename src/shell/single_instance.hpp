#pragma once
// Single-instance hand-over: the first launch holds a lock file and listens on a Unix
// socket in the data folder; a later launch finds the lock taken, tells the running copy
// through the socket, takes the copy's one-line answer (a headless copy's interface
// address) and exits. The socket is this user's alone (0600 in the 0700 data folder), and
// the running copy answers only a peer of its own user.
#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qir::shell {

class SingleInstance {
public:
    enum class Role { Primary, HandedOver };

    // How long a later launch tries to reach the running copy before it says that it does
    // not answer (a copy that is frozen, or stopped, holds the lock but never replies).
    static constexpr std::chrono::milliseconds HAND_OVER_PATIENCE{5000};

    // What a later launch answers: empty, or one line without its line break.
    using OnSecondLaunch = std::function<std::string()>;

    struct Acquired {
        Role role;
        std::unique_ptr<SingleInstance> instance;  // Primary only
        std::string reply;                         // HandedOver: the running copy's answer
    };

    // Primary: `on_second_launch` is called (on a listener thread) for each later launch.
    static Result<Acquired> acquire(const std::filesystem::path& folder, OnSecondLaunch on_second_launch,
                                    std::chrono::milliseconds patience = HAND_OVER_PATIENCE);
    ~SingleInstance();

private:
    SingleInstance() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace qir::shell
