#pragma once
// A private X server for tests that need a display, so they never touch the
// developer's own screen. The server picks a free display number itself.
#include "core/result.hpp"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qir::test {

class Xvfb {
public:
    // Starts `Xvfb -displayfd ... -screen 0 <screen> -nolisten tcp <extra>` and waits until it
    // accepts connections. Fails when Xvfb is not installed or does not come up.
    static Result<std::unique_ptr<Xvfb>> start(const std::string& screen = "1920x1200x24", const std::vector<std::string>& extra = {});

    // A server on a display number far above those that -displayfd hands out (the lowest free
    // ones), so that it can be killed and started again on its number without another test's
    // server taking that number meanwhile.
    static Result<std::unique_ptr<Xvfb>> start_private(const std::string& screen);

    // Stops the server and waits for it.
    ~Xvfb();
    // Ends the server at once, as a crash would (SIGKILL), and waits for it. Its display number
    // is free again for a server started with it in `extra`.
    void kill_now();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return m_display; }

    // The process-wide server for toolkits that connect once per process (GTK): started
    // on first use, exported as DISPLAY, and left running until the process ends (the
    // server is told to end with it), since tearing it down under a live connection
    // would end the process.
    static Result<const Xvfb*> shared();

private:
    Xvfb(pid_t pid, std::string display) : m_pid(pid), m_display(std::move(display)) {}
    pid_t m_pid;
    std::string m_display;
};

// True once a window manager on `display` has finished taking over the screen. Openbox
// answers for _NET_SUPPORTING_WM_CHECK (what `wmctrl -m` reads) early in its start, and a
// window mapped between then and the end of the start is left unmanaged and never shown;
// its client list is the last thing it publishes.
bool window_manager_ready(const std::string& display);

}  // namespace qir::test
