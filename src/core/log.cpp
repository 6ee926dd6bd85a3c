#include "core/log.hpp"

#include "core/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qir::log {
namespace {

constexpr Level MAX_LEVEL = Level::Info;

struct Logger {
    std::mutex lock;  // guards every member below
    Config config;
    TelemetryHook telemetry;
    fd::Fd file;
    std::uintmax_t file_bytes = 0;

    // The log tells what the user did and with whom: a folder and a file of this user only.
    void open_file() {
        file.reset();
        if (config.file.empty()) return;
        // The log cannot report on itself: a folder that cannot be made leaves the file closed below.
        (void)fd::ensure_private_dir(config.file.parent_path());
        file.fd = fd::open_private(config.file.c_str(), O_APPEND);
        struct stat info {};
        file_bytes = file.fd >= 0 && ::fstat(file.fd, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    }

    // Only the newest file is kept: a record that would pass the cap starts a fresh file.
    void append_to_file(std::string_view line) {
        if (file.fd < 0) return;
        if (file_bytes > 0 && file_bytes + line.size() > config.max_file_bytes) {
            // Appends go to the new end of the emptied file.
            if (::ftruncate(file.fd, 0) != 0) return;
            file_bytes = 0;
        }
        // A single record longer than the cap keeps only its tail, so the file never passes it.
        if (line.size() > config.max_file_bytes) line = line.substr(line.size() - config.max_file_bytes);
        if (!fd::write_all(file.fd, line)) return;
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

void stop_process(std::string_view message, Stop how) {
    error(APP, "{}", message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    if (how == Stop::Exit) std::exit(1);
    std::abort();
}

}  // namespace qir::log
