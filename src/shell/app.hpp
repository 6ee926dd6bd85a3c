#pragma once
// The application handle: what every command body, loop and start-up step reaches the
// shell through (state objects, events, store files, the main thread, folders).
#include "shell/events.hpp"
#include "shell/state.hpp"
#include "shell/store.hpp"
#include "shell/ui.hpp"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace qir::shell {

struct Paths {
    std::filesystem::path data_dir;  // empty when it cannot be resolved
    std::filesystem::path log_dir;
};

// The XDG data folder for the application's identifier ($XDG_DATA_HOME or ~/.local/share).
Paths resolve_paths(std::string_view identifier);

// Work that goes on on a task of its own after whatever started it (a webhook delivery and its
// retries) holds the App only while it touches it. The App's end refuses new holds and waits
// for those given, so such work never reaches a world that has ended: a test's App, since the
// program itself leaves without destroying its own.
class AppLife {
public:
    class Hold {
    public:
        explicit Hold(AppLife& life) : m_life(&life) {}
        Hold(Hold&& other) noexcept : m_life(std::exchange(other.m_life, nullptr)) {}
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        AppLife* m_life;
    };

    // None once the App has begun to end.
    std::optional<Hold> hold();
    // Stopped as the App begins to end, before its end waits for the holds given: held work
    // whose wait only a stop would end (a run's cancellation) watches it, so the end stays prompt.
    std::stop_token ending() const { return m_ending.get_token(); }
    void end();

private:
    std::stop_source m_ending;
    std::mutex m_lock;
    std::condition_variable m_released;
    int m_holds = 0;
    bool m_ended = false;
};

class App;

// The answer to a call whose work would start once its App has begun to end.
inline constexpr std::string_view APP_CLOSING = "The application is closing.";

// Runs `task` on the task pool (or the pool for blocking work) under a hold of the App's life,
// taken as the task starts: skipped when the App has begun to end by then, and waited for by
// its end otherwise. For work that touches the App until it returns and whose waits are
// bounded or watch AppLife::ending().
void spawn_holding(App& app, std::function<void(App&)> task);
void spawn_blocking_holding(App& app, std::function<void(App&)> work);
// As spawn_holding, for a run whose waits end when `cancel` is stopped (a task, a pipeline run):
// the App's end stops it, then waits for it to wind down.
void spawn_holding(App& app, std::stop_source cancel, std::function<void(App&)> run);

class App {
public:
    explicit App(Paths paths);
    ~App() { m_life->end(); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Kept by work that may outlive the call that started it; see AppLife.
    std::shared_ptr<AppLife> life() const { return m_life; }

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
    std::shared_ptr<AppLife> m_life = std::make_shared<AppLife>();
    Paths m_paths;
    std::unique_ptr<Ui> m_ui;
    StateRegistry m_state;
    EventHub m_events;
    StoreService m_stores;
};

}  // namespace qir::shell
