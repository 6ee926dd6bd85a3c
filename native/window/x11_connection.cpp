#include "x11_connection.hpp"

#include "shell/x11_desktop.hpp"

#include <fmt/core.h>

#include <map>
#include <mutex>

namespace qir::shell::x11 {
namespace {

// What happened on one of our connections since its last check.
struct Trap {
    const OwnDisplay* owner = nullptr;
    int error = 0;  // the first request error's code, 0 for none
    bool lost = false;
};

struct Registry {
    std::mutex lock;  // guards traps; Xlib is never called with it held
    // A closed connection's address may come back for the next one opened on another thread,
    // so an entry belongs to its owner, and only that owner removes it.
    std::map<Display*, Trap> traps;
    XErrorHandler previous_error = nullptr;
    XIOErrorHandler previous_io = nullptr;
};
// Never destroyed: another thread's connection may report while the process ends.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// A handler that was installed after ours and passes on to it brings the call back here: the
// second visit on the same thread passes nothing on again.
thread_local bool passing_on = false;

int on_error(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    XErrorHandler previous = nullptr;
    {
        std::lock_guard hold(r.lock);
        if (auto trap = r.traps.find(display); trap != r.traps.end()) {
            if (!trap->second.error) trap->second.error = event->error_code;
            return 0;
        }
        previous = r.previous_error;
    }
    if (!previous || passing_on) return 0;
    passing_on = true;
    int answer = previous(display, event);
    passing_on = false;
    return answer;
}

int on_io_error(Display* display) {
    Registry& r = registry();
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard hold(r.lock);
        if (auto trap = r.traps.find(display); trap != r.traps.end()) {
            trap->second.lost = true;
            return 0;
        }
        previous = r.previous_io;
    }
    if (!previous || passing_on) return 0;
    passing_on = true;
    int answer = previous(display);
    passing_on = false;
    return answer;
}

// Xlib calls this after the handler above returns; without it the process would exit. The
// connection then answers nothing more, and closing it frees it without writing to it.
void keep_running(Display*, void*) {}

void install_handlers() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        Registry& r = registry();
        std::lock_guard hold(r.lock);
        r.previous_error = XSetErrorHandler(on_error);
        r.previous_io = XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

Result<std::unique_ptr<OwnDisplay>> OwnDisplay::open(const std::string& name) {
    install_handlers();
    if (name.empty()) return fail(std::string(NO_CONNECTION));
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return fail(std::string(NO_CONNECTION));
    std::unique_ptr<OwnDisplay> own(new OwnDisplay(display));
    {
        Registry& r = registry();
        std::lock_guard hold(r.lock);
        r.traps[display] = Trap{.owner = own.get()};
    }
    XSetIOErrorExitHandler(display, keep_running, nullptr);
    return own;
}

OwnDisplay::~OwnDisplay() {
    // Closing sends what is still queued, whose errors are still ours to take.
    XCloseDisplay(m_display);
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    if (auto trap = r.traps.find(m_display); trap != r.traps.end() && trap->second.owner == this) r.traps.erase(trap);
}

Result<void> OwnDisplay::sync() {
    XSync(m_display, False);
    int error = 0;
    {
        Registry& r = registry();
        std::lock_guard hold(r.lock);
        Trap& trap = r.traps.at(m_display);
        if (trap.lost) return fail(std::string(CONNECTION_LOST));
        error = std::exchange(trap.error, 0);
    }
    if (!error) return {};
    char text[256] = {};
    XGetErrorText(m_display, error, text, sizeof text);
    return fail(fmt::format("the X server refused a request: {}", text));
}

Result<void> OwnDisplay::alive() const {
    Registry& r = registry();
    std::lock_guard hold(r.lock);
    if (r.traps.at(m_display).lost) return fail(std::string(CONNECTION_LOST));
    return {};
}

}  // namespace qir::shell::x11
