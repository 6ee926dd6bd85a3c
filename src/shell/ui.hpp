#pragma once
// The owner of the main thread's event loop: the GTK main loop with the window "main"
// when a display is present, a plain loop in headless mode. Everything that must run
// on the main thread (menu events, the start-up step, the second-launch hand-over) is
// posted here.
#include "core/result.hpp"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {

enum class StandardItem { None, About, Services, Hide, HideOthers, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll };

struct AboutMetadata {
    std::string name;
    std::string comments;
    std::string copyright;
    std::string website;
};

struct MenuItem {
    enum class Kind { Custom, Separator, Standard };
    Kind kind = Kind::Custom;
    std::string label;        // Custom
    std::string id;           // Custom: "nav:<route>" or "action:<name>"
    std::string accelerator;  // Custom: "CmdOrCtrl+N", "Cmd+,", "F1", "CmdOrCtrl+Shift+I"
    StandardItem standard = StandardItem::None;
};

struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
};

struct MenuBar {
    std::vector<Submenu> submenus;
    AboutMetadata about;
};

struct WindowConfig {
    std::string label = "main";
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    std::string url;              // the bridge page
    std::string injected_script;  // runs at document start, only on the bridge's origin
    std::string origin;           // "http://127.0.0.1:<port>"
    std::string icon_path;        // the window's and the tray's icon (a 32 x 32 PNG); none when empty
    std::string tray_tooltip;     // the tray item's name as the desktop shows it; no tray item when empty
};

enum class DialogKind { Info, Warning, Error };

// The buttons of a message box; the answer is true for "OK" and "Yes".
enum class DialogButtons { Ok, OkCancel, YesNo };

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "png", "tar.gz"
};

struct FileDialogOptions {
    enum class Mode { Open, Save };
    Mode mode = Mode::Open;
    bool multiple = false;   // open: several paths
    bool directory = false;  // open: folders instead of files
    std::vector<FileFilter> filters;
    std::string default_path;  // a folder to start in, or (save) a file name or path
    std::string title;
};

enum class RunEvent { ExitRequested, Exit };

class Ui {
public:
    virtual ~Ui() = default;

    // Runs the event loop on the calling (main) thread until quit(); `ready` runs once
    // on the loop before anything else, `on_event` for the exit request and the exit.
    virtual void run(std::function<void()> ready, std::function<void(RunEvent)> on_event) = 0;
    // Thread-safe: queues `fn` to run on the main thread.
    virtual void post(std::function<void()> fn) = 0;
    // Thread-safe: asks the loop to end (the exit request, then the exit).
    virtual void request_exit() = 0;
    // Main thread only, for a start-up step that waits on another thread: returns once `done`
    // is ready, the window drawing meanwhile; whoever makes it ready then posts any job, which
    // wakes the loop. An exit asked for meanwhile waits for the loop's own turn.
    virtual void wait_for(const std::shared_future<void>& done) { done.wait(); }

    // Main thread only. Installs the menu bar; each selected custom item calls `on_item` with its id.
    virtual Result<void> install_menu(const MenuBar& bar, std::function<void(const std::string&)> on_item) = 0;
    // Main thread only. Blocks until the user dismisses it.
    virtual void show_message_dialog(DialogKind kind, const std::string& title, const std::string& text) = 0;
    // Main thread only. Shows a message box over the window and calls `done` with the
    // answer once the user dismisses it; the call itself returns at once.
    virtual void ask(DialogKind kind, const std::string& title, const std::string& text, DialogButtons buttons,
                     std::function<void(bool)> done) = 0;
    // Main thread only. Shows a file dialog and calls `done` with the chosen paths, or with
    // nothing when it was cancelled; the call itself returns at once.
    virtual void choose_files(const FileDialogOptions& options, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    // Main thread only. Un-minimises, shows and focuses the window with this label; false when there is none.
    virtual bool focus_window(const std::string& label) = 0;
    virtual bool has_window() const = 0;
};

}  // namespace qir::shell
