// The system-wide shortcut's X11 side: the grab on the root window and the thread that
// reads its key events. Part of the window module, so a headless process never loads Xlib.
#include "x11_shortcut.hpp"

#include "core/log.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status, True, False) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qir::shell {
namespace {

constexpr std::string_view TARGET = "qir_desktop_lib::global_shortcut";

// ---- X errors ----

// Xlib reports request errors through one process-wide handler, which the window's
// toolkit also uses. Grabs install ours only around their own requests, and pass on
// errors of every other connection (or thread) to the handler that was there before.
struct Trap {
    Display* display;
    int error = 0;
};
std::mutex TRAP_LOCK;  // one trap at a time, since the handler slot is shared
std::atomic<XErrorHandler> PREVIOUS_HANDLER{nullptr};
thread_local Trap* CURRENT_TRAP = nullptr;

int trap_errors(Display* display, XErrorEvent* event) {
    if (CURRENT_TRAP && CURRENT_TRAP->display == display) {
        if (!CURRENT_TRAP->error) CURRENT_TRAP->error = event->error_code;
        return 0;
    }
    if (auto previous = PREVIOUS_HANDLER.load()) return previous(display, event);
    return 0;
}

// Sends `requests`, waits for the server to handle them, and answers the first error.
template <class F>
int with_error_trap(Display* display, F&& requests) {
    std::lock_guard guard(TRAP_LOCK);
    Trap trap{display};
    CURRENT_TRAP = &trap;
    PREVIOUS_HANDLER = XSetErrorHandler(trap_errors);
    requests();
    XSync(display, False);
    XSetErrorHandler(PREVIOUS_HANDLER.load());
    CURRENT_TRAP = nullptr;
    return trap.error;
}

std::string error_text(Display* display, int code) {
    char text[256] = {};
    XGetErrorText(display, code, text, sizeof text);
    return text;
}

// The modifier bit that Num Lock sets on this server, or 0.
unsigned numlock_mask(Display* display) {
    KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    if (!numlock) return 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return 0;
    unsigned mask = 0;
    for (int m = 0; m < 8 && !mask; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (map->modifiermap[m * map->max_keypermod + k] == numlock) {
                mask = 1u << m;
                break;
            }
    XFreeModifiermap(map);
    return mask;
}

unsigned x_modifiers(unsigned modifiers) {
    unsigned mask = 0;
    if (modifiers & Accelerator::SHIFT) mask |= ShiftMask;
    if (modifiers & Accelerator::CONTROL) mask |= ControlMask;
    if (modifiers & Accelerator::ALT) mask |= Mod1Mask;
    if (modifiers & Accelerator::SUPER) mask |= Mod4Mask;
    return mask;
}

constexpr unsigned RELEVANT_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

}  // namespace

struct ShortcutGrab {
    Accelerator accelerator;
    ShortcutHandler on_press;
    Display* display = nullptr;
    KeyCode keycode = 0;
    unsigned mask = 0;  // the X modifier state that must be down
    int wake = -1;      // an eventfd that tells the thread to end
    std::thread thread;
    std::atomic<std::uint64_t> events{0};
    std::once_flag stopped;

    ~ShortcutGrab() {
        if (wake >= 0) ::close(wake);
    }

    // True when the server has closed the connection. Xlib would treat reading from it as
    // a fatal I/O error and end the process, so the loop checks before letting Xlib read.
    bool connection_closed() const {
        char byte;
        auto n = ::recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void handle(const XKeyEvent& key, bool& down) {
        if (key.keycode != keycode) return;
        events.fetch_add(1);
        if (key.type == KeyRelease) {
            down = false;
            return;
        }
        // With detectable auto-repeat a held combination repeats presses only; the first counts.
        if (down || (key.state & RELEVANT_MODIFIERS) != mask) return;
        down = true;
        try {
            on_press();
        } catch (const std::exception& e) {
            log::error(TARGET, "[shortcut] the handler of {} failed: {}", accelerator.text, e.what());
        } catch (...) {
            log::error(TARGET, "[shortcut] the handler of {} failed", accelerator.text);
        }
    }

    void run() {
        bool down = false;
        bool closed = false;
        while (!closed) {
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress || event.type == KeyRelease) handle(event.xkey, down);
            }
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (fds[0].revents && connection_closed()) closed = true;
        }
        if (closed) {
            // Closing the display would write to the dead connection, which Xlib treats as
            // fatal; the connection's memory is left to the process's end instead.
            log::warn(TARGET, "[shortcut] the X server closed the connection; {} no longer works", accelerator.text);
            return;
        }
        XCloseDisplay(display);  // also releases the grabs
    }
};
Result<std::shared_ptr<ShortcutGrab>> register_x11_shortcut(const Accelerator& accelerator, ShortcutHandler on_press,
                                                                     const std::string& display_name) {
    const char* env = std::getenv("DISPLAY");
    if (display_name.empty() && (!env || !*env)) return fail("no X display: DISPLAY is not set");
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) return fail(fmt::format("cannot open X display \"{}\"", XDisplayName(display_name.empty() ? nullptr : display_name.c_str())));

    auto impl = std::make_shared<ShortcutGrab>();
    impl->accelerator = accelerator;
    impl->on_press = std::move(on_press);
    impl->display = display;
    impl->mask = x_modifiers(accelerator.modifiers);
    impl->keycode = XKeysymToKeycode(display, accelerator.keysym);
    if (!impl->keycode) {
        const char* name = XKeysymToString(accelerator.keysym);
        XCloseDisplay(display);
        return fail(fmt::format("no key on this keyboard gives {}", name ? name : "the key of " + accelerator.text));
    }

    // A held combination then repeats presses only, with no release between them.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);

    // The grab must hold whatever the lock keys are doing, so each combination of Caps
    // Lock and Num Lock is grabbed too.
    unsigned numlock = numlock_mask(display);
    std::vector<unsigned> variants = {0, LockMask};
    if (numlock) {
        variants.push_back(numlock);
        variants.push_back(numlock | LockMask);
    }
    Window root = DefaultRootWindow(display);
    int error = with_error_trap(display, [&] {
        for (unsigned variant : variants)
            XGrabKey(display, impl->keycode, impl->mask | variant, root, True, GrabModeAsync, GrabModeAsync);
    });
    if (error) {
        std::string message = error == BadAccess ? fmt::format("{} is already taken by another program", accelerator.text)
                                                 : fmt::format("X refused the grab of {}: {}", accelerator.text, error_text(display, error));
        XCloseDisplay(display);  // drops whichever variants were grabbed
        return fail(message);
    }

    impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake < 0) {
        XCloseDisplay(display);
        return fail(fmt::format("cannot watch the shortcut: {}", std::strerror(errno)));
    }
    try {
        impl->thread = std::thread([impl] {
            pthread_setname_np(pthread_self(), "global-shortcut");
            impl->run();
        });
    } catch (const std::system_error& e) {
        XCloseDisplay(display);
        return fail(fmt::format("cannot watch the shortcut: {}", e.what()));
    }
    return impl;
}

void unregister_x11_shortcut(ShortcutGrab& impl) {
    std::call_once(impl.stopped, [&] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(impl.wake, &one, sizeof one);
        // From the handler the thread cannot wait for itself; it ends once the handler returns.
        if (impl.thread.get_id() == std::this_thread::get_id()) impl.thread.detach();
        else impl.thread.join();
    });
}

const Accelerator& x11_shortcut_accelerator(const ShortcutGrab& impl) { return impl.accelerator; }

std::uint64_t x11_shortcut_events(const ShortcutGrab& impl) { return impl.events.load(); }

}  // namespace qir::shell
