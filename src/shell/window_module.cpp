#include "shell/window_module.hpp"

#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <dlfcn.h>

namespace qir::shell {
namespace {

// Never destroyed: a shortcut may be let go while the process's statics are torn down.
struct Loaded {
    std::mutex lock;  // guards everything below
    std::filesystem::path folder;
    std::optional<Result<const WindowModule*>> window;
    std::optional<Result<const ShortcutModule*>> shortcut;
    std::optional<Result<const DesktopModule*>> desktop;
};
Loaded& loaded() {
    static Loaded* instance = new Loaded;
    return *instance;
}

const WindowHost HOST{
    .log_enabled = [](log::Level level) { return log::enabled(level); },
    .log_write = [](log::Level level, std::string_view target, std::string_view message) { log::write(level, target, message); },
};

std::filesystem::path folder_of_modules() {
    if (!loaded().folder.empty()) return loaded().folder;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path();
}

template <class Table>
Result<const Table*> open_module(const char* file, const char* entry_name) {
    auto folder = folder_of_modules();
    if (folder.empty()) return fail(fmt::format("{} cannot be found: the executable's folder is unknown", file));
    auto path = folder / file;
    // An absolute path, so the loader searches no other folder.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(fmt::format("{} could not be loaded: {}", file, why ? why : path.string()));
    }
    using Entry = const Table* (*)(const WindowHost* host);
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, entry_name));
    const Table* table = entry ? entry(&HOST) : nullptr;
    if (!table || table->version != MODULE_VERSION) {
        ::dlclose(handle);
        return fail(fmt::format("{} is not the module of this version of QIR Desktop", path.string()));
    }
    return table;
}

}  // namespace

void set_module_folder(std::filesystem::path folder) {
    std::lock_guard lock(loaded().lock);
    loaded().folder = std::move(folder);
}

std::filesystem::path module_folder() {
    std::lock_guard lock(loaded().lock);
    return folder_of_modules();
}

Result<const WindowModule*> window_module() {
    Loaded& l = loaded();
    std::lock_guard lock(l.lock);
    if (!l.window) l.window = open_module<WindowModule>(WINDOW_MODULE_FILE, WINDOW_MODULE_ENTRY);
    return *l.window;
}

Result<const ShortcutModule*> shortcut_module() {
    Loaded& l = loaded();
    std::lock_guard lock(l.lock);
    if (!l.shortcut) l.shortcut = open_module<ShortcutModule>(SHORTCUT_MODULE_FILE, SHORTCUT_MODULE_ENTRY);
    return *l.shortcut;
}

Result<const DesktopModule*> desktop_module() {
    Loaded& l = loaded();
    std::lock_guard lock(l.lock);
    if (!l.desktop) l.desktop = open_module<DesktopModule>(DESKTOP_MODULE_FILE, DESKTOP_MODULE_ENTRY);
    return *l.desktop;
}

Result<std::unique_ptr<Ui>> make_gtk_ui(const WindowConfig& window) {
    auto module = TRY(window_module());
    return module->make_ui(window);
}

}  // namespace qir::shell
