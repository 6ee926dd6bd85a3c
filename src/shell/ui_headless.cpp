#include "shell/ui_headless.hpp"

#include "rt/channel.hpp"

#include <cstdio>
#include <optional>

namespace qir::shell {
namespace {

// Without a display the main thread only runs posted work; dialogs go to stderr.
class HeadlessUi final : public Ui {
public:
    void run(std::function<void()> ready, std::function<void(RunEvent)> on_event) override {
        ready();
        while (auto job = m_queue.recv()) {
            if (!*job) break;  // the exit request
            (*job)();
        }
        on_event(RunEvent::ExitRequested);
        on_event(RunEvent::Exit);
    }

    void post(std::function<void()> fn) override {
        if (fn) m_queue.send(std::move(fn));
    }

    void request_exit() override { m_queue.send(nullptr); }

    Result<void> install_menu(const MenuBar&, std::function<void(const std::string&)> on_item) override {
        m_on_item = std::move(on_item);
        return {};
    }

    void show_message_dialog(DialogKind, const std::string& title, const std::string& text) override {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    }

    // No window to show a dialog over: the page shows its own (the shell refuses these
    // operations before they come here).
    void ask(DialogKind, const std::string&, const std::string&, DialogButtons, std::function<void(bool)> done) override {
        if (done) done(false);
    }
    void choose_files(const FileDialogOptions&, std::function<void(std::optional<std::vector<std::string>>)> done) override {
        if (done) done(std::nullopt);
    }

    bool focus_window(const std::string&) override { return false; }
    bool has_window() const override { return false; }

private:
    rt::Channel<std::function<void()>> m_queue;
    std::function<void(const std::string&)> m_on_item;
};

}  // namespace

std::unique_ptr<Ui> make_headless_ui() { return std::make_unique<HeadlessUi>(); }

}  // namespace qir::shell
