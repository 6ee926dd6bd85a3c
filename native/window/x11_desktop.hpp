#pragma once
// The desktop module's entry points (shell/window_module.hpp, DesktopModule).
#include "shell/x11_desktop.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qir::shell {

Result<std::unique_ptr<x11::InputConnection>> open_x11_input(const std::string& display);
Result<std::string> capture_x11_png(const std::string& display, int level, bool trial);
Result<std::vector<x11::ClientWindow>> x11_client_windows(const std::string& display, x11::ClientOrder order);
Result<void> close_x11_window(const std::string& display, std::uint64_t window);
Result<std::uint64_t> x11_active_window(const std::string& display);
Result<void> x11_window_request(const std::string& display, std::uint64_t window, const x11::WindowRequest& request);
// In x11_a11y.cpp.
Result<std::unique_ptr<x11::A11ySession>> open_x11_accessibility(const std::string& display);
Result<void> enable_accessibility();

}  // namespace qir::shell
