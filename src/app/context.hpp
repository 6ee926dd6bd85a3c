#pragma once
// The application's configuration, compiled in with the interface.
#include "update/updater.hpp"
#include "shell/ui.hpp"

#include <string>

namespace qir::app {

struct ApplicationContext {
    std::string product_name = "QIR Desktop";
    std::string version = QIR_VERSION;
    std::string identifier = "com.torvan.qirdesktop";
    std::string package_name = "qir-desktop";
    std::string description = "QIR Desktop — Torvan Digital Intelligence";
    shell::WindowConfig window{.label = "main", .title = "QIR Desktop", .width = 1280, .height = 1024, .min_width = 900, .min_height = 768, .url = {}, .injected_script = {}, .origin = {}, .icon_path = {}, .tray_tooltip = {}};
    // The update endpoint and the updater public key: settings of the build
    // (cmake/UpdateSettings.cmake), the same ones the update commands use.
    updater::Settings updater{};
};

}  // namespace qir::app
