#include "support/front_window.hpp"

#include "support/build_paths.hpp"
#include "support/run_program.hpp"

#include <chrono>
#include <thread>

namespace qir::test {

FrontWindow::FrontWindow(std::string display) : m_display(std::move(display)) {
    m_window = std::make_unique<LinePeer>(
        std::vector<std::string>{"/usr/bin/python3", (source_dir() / "tests/peers/x11/event_window.py").string(), "300", "200"});
    auto ready = m_window->read_line(std::chrono::seconds(30));
    if (!ready || !ready->starts_with("ready ")) {
        m_failure = "the event window did not come up: " + ready.value_or("(no line)");
        return;
    }
    // Focused first, then the window manager names it the active window.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        auto active = run_program({"xdotool", "getactivewindow"}, {{"DISPLAY", m_display}});
        if (active.status == 0 && !active.output.empty()) {
            m_id = active.output.substr(0, active.output.find('\n'));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_failure = "no active window on " + m_display;
}

std::string FrontWindow::set_class(const std::string& cls) {
    auto set = run_program({"xdotool", "set_window", "--class", cls, m_id}, {{"DISPLAY", m_display}});
    return set.status == 0 ? "" : set.output + set.errors;
}

}  // namespace qir::test
