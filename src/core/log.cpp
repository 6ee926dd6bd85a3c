#include "core/log.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>

namespace qir::log {
namespace {

constexpr Level MAX_LEVEL = Level::Info;

struct Logger {
    std::mutex lock;  // guards every member below
    Config config;
    TelemetryHook telemetry;
    std::ofstream file;
    std::uintmax_t file_bytes = 0;

    void open_file() {
        file.close();
        if (config.file.empty()) return;
        std::error_code ec;
        std::filesystem::create_directories(config.file.parent_path(), ec);
        file.open(config.file, std::ios::app | std::ios::binary);
        file_bytes = std::filesystem::file_size(config.file, ec);
        if (ec) file_bytes = 0;
    }

    // Only the newest file is kept: a record that would pass the cap starts a fresh file.
    void append_to_file(std::string_view line) {
        if (!file.is_open()) return;
        if (file_bytes > 0 && file_bytes + line.size() > config.max_file_bytes) {
            file.close();
            file.open(config.file, std::ios::trunc | std::ios::binary);
            file_bytes = 0;
        }
        // A single record longer than the cap keeps only its tail, so the file never passes it.
        if (line.size() > config.max_file_bytes) line = line.substr(line.size() - config.max_file_bytes);
        file.write(line.data(), static_cast<std::streamsize>(line.size()));
        file.flush();
        file_bytes += line.size();
    }
};

Logger& logger() {
    static Logger instance;
    return instance;
}

}  // namespace

void configure(const Config& config) {
    auto& l = logger();
    std::lock_guard guard(l.lock);
    l.config = config;
    l.open_file();
}

void set_telemetry_hook(TelemetryHook hook) {
    auto& l = logger();
    std::lock_guard guard(l.lock);
    l.telemetry = std::move(hook);
}

bool enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(MAX_LEVEL); }

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::string line(message);
    line.push_back('\n');
    TelemetryHook telemetry;
    {
        auto& l = logger();
        std::lock_guard guard(l.lock);
        if (l.config.to_stdout) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        l.append_to_file(line);
        if (level == Level::Error) telemetry = l.telemetry;
    }
    // Called outside the lock: the hook may log or take locks of its own.
    if (telemetry) telemetry("ERROR", target.empty() ? std::string_view("unknown") : target, message);
}

}  // namespace qir::log
