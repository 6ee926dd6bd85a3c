#pragma once
// The one process-wide logger. Records are written as their bare message text (the
// message carries its own "[area]" tag); debug and trace never pass the level check,
// and nothing is formatted for a record that would be dropped.
#include <fmt/core.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace qir::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Targets name the module: "qir_desktop_lib" for the top module, "qir_desktop_lib::<module>" otherwise.
inline constexpr std::string_view APP = "qir_desktop_lib";

using TelemetryHook = std::function<void(std::string_view level, std::string_view module, std::string_view message)>;

struct Config {
    std::filesystem::path file;        // empty: standard output only
    std::uintmax_t max_file_bytes = 40000;
    bool to_stdout = true;
};

void configure(const Config& config);
// Error-level records are also handed here (level "ERROR").
void set_telemetry_hook(TelemetryHook hook);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Trace)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qir::log
