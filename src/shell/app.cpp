#include "shell/app.hpp"

#include <cstdlib>

namespace qir::shell {

Paths resolve_paths(std::string_view identifier) {
    Paths paths;
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::filesystem::path(home) / ".local" / "share";
    if (base.empty()) return paths;
    paths.data_dir = base / identifier;
    paths.log_dir = paths.data_dir / "logs";
    return paths;
}

App::App(Paths paths) : m_paths(std::move(paths)), m_stores(m_paths.data_dir, &m_events) {}

}  // namespace qir::shell
