#include "shell/window_module.hpp"

#include <fmt/core.h>

#include <mutex>
#include <optional>
#include <system_error>

#include <dlfcn.h>

namespace qir::shell {
namespace {

std::mutex MODULE_LOCK;  // guards MODULE_FOLDER and the loaded tables
std::filesystem::path MODULE_FOLDER;
std::optional<Result<const WindowModule*>> WINDOW;
std::optional<Result<const ShortcutModule*>> SHORTCUT;

const WindowHost HOST{
    .log_enabled = [](log::Level level) { return log::enabled(level); },
    .log_write = [](log::Level level, std::string_view target, std::string_view message) { log::write(level, target, message); },
};

std::filesystem::path module_folder() {
    if (!MODULE_FOLDER.empty()) return MODULE_FOLDER;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path();
}

template <class Table>
Result<const Table*> open_module(const char* file, const char* entry_name) {
    auto folder = module_folder();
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
    std::lock_guard lock(MODULE_LOCK);
    MODULE_FOLDER = std::move(folder);
}

Result<const WindowModule*> window_module() {
    std::lock_guard lock(MODULE_LOCK);
    if (!WINDOW) WINDOW = open_module<WindowModule>(WINDOW_MODULE_FILE, WINDOW_MODULE_ENTRY);
    return *WINDOW;
}

Result<const ShortcutModule*> shortcut_module() {
    std::lock_guard lock(MODULE_LOCK);
    if (!SHORTCUT) SHORTCUT = open_module<ShortcutModule>(SHORTCUT_MODULE_FILE, SHORTCUT_MODULE_ENTRY);
    return *SHORTCUT;
}

Result<std::unique_ptr<Ui>> make_gtk_ui(const WindowConfig& window) {
    auto module = TRY(window_module());
    return module->make_ui(window);
}

}  // namespace qir::shell
