#include "support/notification_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

extern char** environ;

namespace qir::test {

NotificationWatch::NotificationWatch(const std::string& address) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv{"dbus-monitor"};
    if (address.empty()) argv.push_back("--session");
    else argv.insert(argv.end(), {"--address", address});
    argv.push_back("interface='org.freedesktop.Notifications'");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    m_reader = std::thread([this, fd = out[0]] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            std::lock_guard guard(m_lock);
            m_text.append(buffer, static_cast<std::size_t>(n));
            m_changed.notify_all();
        }
        ::close(fd);
    });
    // Once it has become a monitor, the bus tells it that its name is gone.
    EXPECT_TRUE(wait_for("member=NameLost")) << text();
}

NotificationWatch::~NotificationWatch() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    m_reader.join();
}

bool NotificationWatch::wait_for(const std::string& part) {
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_text.find(part) != std::string::npos; });
}

std::string NotificationWatch::text() {
    std::lock_guard guard(m_lock);
    return m_text;
}

}  // namespace qir::test
