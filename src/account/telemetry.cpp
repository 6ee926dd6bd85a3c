#include "account/telemetry.hpp"

#include "core/locked.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

namespace qir::telemetry {
namespace {

std::mutex BUFFER_LOCK;  // guards BUFFER
std::deque<LogEntry> BUFFER;

constexpr std::string_view DEVICE_ID_FILE = "qir-settings.json";

// One lock per slot, so a reader of one never waits on a writer of another.
using Slot = Locked<std::optional<std::string>>;
Slot APP_VERSION;
Slot OS_NAME;
Slot DEVICE_ID;

std::optional<std::string> read(Slot& slot) { return *slot.lock(); }

// The id kept in the store file; a new one is saved when there is none.
std::string stored_device_id(shell::App& app) {
    auto store = app.stores().open(std::string(DEVICE_ID_FILE));
    if (store) {
        if (auto stored = (*store)->get("device_id"); stored && stored->is_string()) return stored->get<std::string>();
    }
    std::string id = util::uuid_v4();
    if (store) {
        (*store)->set("device_id", id);
        // Unsaved, the id still serves this run; the next start makes another.
        (void)(*store)->save();
    }
    return id;
}

}  // namespace

void record_log(std::string_view level, std::string_view message, std::string_view module) {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
    std::lock_guard guard(BUFFER_LOCK);
    if (BUFFER.size() >= MAX_ENTRIES) BUFFER.pop_front();
    BUFFER.push_back(LogEntry{std::string(level), std::string(message), now, std::string(module)});
}

std::vector<LogEntry> snapshot() {
    std::lock_guard guard(BUFFER_LOCK);
    return {BUFFER.begin(), BUFFER.end()};
}

void set_app_version(std::string version) { *APP_VERSION.lock() = std::move(version); }
void set_os_name(std::string name) { *OS_NAME.lock() = std::move(name); }
void set_device_id(std::string device_id) { *DEVICE_ID.lock() = std::move(device_id); }

Context context() { return Context{read(APP_VERSION), read(OS_NAME), read(DEVICE_ID)}; }

void set_context(shell::App& app, const std::string& version) {
    set_app_version(version.empty() ? "unknown" : version);
    set_os_name("linux");
    set_device_id(stored_device_id(app));
}

}  // namespace qir::telemetry
