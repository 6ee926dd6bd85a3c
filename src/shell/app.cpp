#include "shell/app.hpp"

#include "rt/runtime.hpp"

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

AppLife::Hold::~Hold() {
    if (!m_life) return;
    std::lock_guard guard(m_life->m_lock);
    if (--m_life->m_holds == 0) m_life->m_released.notify_all();
}

std::optional<AppLife::Hold> AppLife::hold() {
    std::lock_guard guard(m_lock);
    if (m_ended) return std::nullopt;
    ++m_holds;
    return std::optional<Hold>(std::in_place, *this);
}

void AppLife::end() {
    {
        std::lock_guard guard(m_lock);
        m_ended = true;
    }
    // Outside the lock: what a stop sets off may give up a hold of its own.
    m_ending.request_stop();
    std::unique_lock guard(m_lock);
    m_released.wait(guard, [this] { return m_holds == 0; });
}

namespace {

std::function<void()> holding(App& app, std::function<void(App&)> task) {
    return [&app, life = app.life(), task = std::move(task)] {
        if (auto hold = life->hold()) task(app);
    };
}

}  // namespace

void spawn_holding(App& app, std::function<void(App&)> task) { rt::spawn(holding(app, std::move(task))); }

void spawn_blocking_holding(App& app, std::function<void(App&)> work) { rt::spawn_blocking(holding(app, std::move(work))); }

void spawn_holding(App& app, std::stop_source cancel, std::function<void(App&)> run) {
    spawn_holding(app, [cancel = std::move(cancel), run = std::move(run)](App& app) {
        std::stop_callback end_cancels(app.life()->ending(), [cancel]() mutable { cancel.request_stop(); });
        run(app);
    });
}

App::App(Paths paths) : m_paths(std::move(paths)), m_stores(m_paths.data_dir, &m_events) {}

}  // namespace qir::shell
