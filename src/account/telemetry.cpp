#include "account/telemetry.hpp"

#include "rt/runtime.hpp"

#include <deque>
#include <mutex>

namespace qir::telemetry {
namespace {

std::mutex BUFFER_LOCK;  // guards BUFFER
std::deque<LogEntry> BUFFER;

// One lock per slot, so a reader of one never waits on a writer of another.
struct Slot {
    std::mutex lock;  // guards text
    std::optional<std::string> text;

    void set(std::string value) {
        std::lock_guard guard(lock);
        text = std::move(value);
    }
    std::optional<std::string> get() {
        std::lock_guard guard(lock);
        return text;
    }
};

Slot APP_VERSION;
Slot OS_NAME;
Slot DEVICE_ID;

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

void set_app_version(std::string version) { APP_VERSION.set(std::move(version)); }
void set_os_name(std::string name) { OS_NAME.set(std::move(name)); }
void set_device_id(std::string device_id) { DEVICE_ID.set(std::move(device_id)); }

Context context() { return Context{APP_VERSION.get(), OS_NAME.get(), DEVICE_ID.get()}; }

}  // namespace qir::telemetry
