#include "account/telemetry.hpp"

#include "rt/runtime.hpp"

#include <deque>
#include <mutex>

namespace qir::telemetry {
namespace {

std::mutex BUFFER_LOCK;  // guards BUFFER
std::deque<LogEntry> BUFFER;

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

}  // namespace qir::telemetry
