#pragma once
// The desktop module's own X connections. Xlib reports request errors and a lost server through
// process-wide handlers, which the window's toolkit and the shortcut's module rely on too; the
// module puts its handlers in front of whatever was there once, takes what happens on the
// connections opened here (each call opens its own) and passes everything else on unchanged.
// A lost server fails the call that was using the connection, never the process; the calls
// after it fail to connect until a server runs on the display again.
#include "core/result.hpp"

#include <memory>
#include <string>

// Xlib last: its macros (None, Bool, Status, True, False) would clash with the headers above.
#include <X11/Xlib.h>

namespace qir::shell::x11 {

class OwnDisplay {
public:
    // Fails with x11::NO_CONNECTION when the display cannot be opened.
    static Result<std::unique_ptr<OwnDisplay>> open(const std::string& name);
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    Display* get() const { return m_display; }
    // Waits until the server has handled every request sent so far, then answers the first
    // request error since the last check (its text), or x11::CONNECTION_LOST once the server is
    // gone; the error is taken, a lost connection stays.
    Result<void> sync();
    // The same without the round trip: a lost connection only.
    Result<void> alive() const;

private:
    explicit OwnDisplay(Display* display) : m_display(display) {}
    Display* m_display;
};

}  // namespace qir::shell::x11
