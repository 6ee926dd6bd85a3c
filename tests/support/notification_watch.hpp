#pragma once
// `dbus-monitor` on a session bus, watching the notification interface; what it prints is
// collected on a thread of its own. Constructed once the monitor has joined the bus.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <sys/types.h>

namespace qir::test {

class NotificationWatch {
public:
    // `address`: the bus's address; empty for the session bus of this process's environment.
    explicit NotificationWatch(const std::string& address = {});
    ~NotificationWatch();
    NotificationWatch(const NotificationWatch&) = delete;
    NotificationWatch& operator=(const NotificationWatch&) = delete;

    // Waits (at most 30 s) until the output holds `part`.
    bool wait_for(const std::string& part);
    std::string text();

private:
    pid_t m_pid = -1;
    std::thread m_reader;
    std::mutex m_lock;  // guards m_text
    std::condition_variable m_changed;
    std::string m_text;
};

}  // namespace qir::test
