#pragma once
// The application handle: what every command body, loop and start-up step reaches the
// shell through (state objects, events, store files, the main thread, folders).
#include "shell/events.hpp"
#include "shell/state.hpp"
#include "shell/store.hpp"
#include "shell/ui.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace qir::shell {

struct Paths {
    std::filesystem::path data_dir;  // empty when it cannot be resolved
    std::filesystem::path log_dir;
};

// The XDG data folder for the application's identifier ($XDG_DATA_HOME or ~/.local/share).
Paths resolve_paths(std::string_view identifier);

class App {
public:
    explicit App(Paths paths);

    // The UI is attached once the bridge listens, since the window needs its address.
    void attach_ui(std::unique_ptr<Ui> ui) { m_ui = std::move(ui); }

    StateRegistry& state() { return m_state; }
    EventHub& events() { return m_events; }
    StoreService& stores() { return m_stores; }
    Ui& ui() { return *m_ui; }
    const Paths& paths() const { return m_paths; }

    template <class T>
    void emit(std::string name, const T& payload) {
        m_events.emit(std::move(name), payload);
    }
    void request_exit() { m_ui->request_exit(); }

private:
    Paths m_paths;
    std::unique_ptr<Ui> m_ui;
    StateRegistry m_state;
    EventHub m_events;
    StoreService m_stores;
};

}  // namespace qir::shell
