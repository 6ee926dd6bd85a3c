#include "desktop/platform.hpp"

#include "core/limited_run.hpp"
#include "core/text.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>

namespace qir::platform {
namespace {

bool has_display() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

// xprop's output, or none when it could not run to its end.
std::optional<std::string> xprop(std::vector<std::string> args) {
    limited_run::Command command{"xprop", std::move(args)};
    command.set_env("LC_ALL", "C.UTF-8");
    auto ran = limited_run::run_with_limit(command, PROBE_LIMIT);
    if (!ran) return std::nullopt;
    return ran->stdout_text;
}

// The text after "<name> = " (or "<name>(TYPE) = ") on the line for that property.
std::optional<std::string> property(std::string_view output, std::string_view name) {
    for (const std::string& line : text::trimmed_lines(output)) {
        if (!line.starts_with(name)) continue;
        auto equals = line.find(" = ");
        if (equals == std::string::npos) continue;
        std::string_view head = std::string_view(line).substr(name.size(), equals - name.size());
        if (!head.empty() && !(head.front() == '(' && head.back() == ')')) continue;
        return line.substr(equals + 3);
    }
    return std::nullopt;
}

std::string process_name(std::string_view pid_text) {
    auto pid = text::parse_unsigned(pid_text, text::Plus::Refused);
    if (!pid || *pid == 0) return {};
    std::ifstream comm("/proc/" + std::to_string(*pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::vector<std::string> xprop_strings(std::string_view line) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (line[at] != '"') continue;
        std::string value;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            if (line[at] == '\\' && at + 1 < line.size()) ++at;
            value += line[at];
        }
        out.push_back(std::move(value));
    }
    return out;
}

AppWindow frontmost_app_window() {
    const AppWindow unknown{std::string(UNKNOWN_APP), ""};
    if (!has_display()) return unknown;
    auto root = xprop({"-root", "-notype", "_NET_ACTIVE_WINDOW"});
    if (!root) return unknown;
    // "_NET_ACTIVE_WINDOW: window id # 0x1200007"; 0x0 while nothing is active.
    auto hash = root->find("# 0x");
    if (hash == std::string::npos) return {};
    std::string id = text::trimmed_lines(root->substr(hash + 2)).at(0);
    if (id.find_first_not_of("0x") == std::string::npos) return {};
    auto window = xprop({"-id", id, "-notype", "WM_CLASS", "_NET_WM_NAME", "_NET_WM_PID"});
    if (!window) return unknown;

    AppWindow found;
    if (auto classes = property(*window, "WM_CLASS")) {
        auto names = xprop_strings(*classes);
        if (names.size() > 1 && !names[1].empty()) found.name = names[1];
        else if (!names.empty()) found.name = names[0];
    }
    if (found.name.empty())
        if (auto pid = property(*window, "_NET_WM_PID")) found.name = process_name(*pid);
    if (auto title = property(*window, "_NET_WM_NAME")) {
        auto parts = xprop_strings(*title);
        if (!parts.empty()) found.title = parts[0];
    }
    return found;
}

std::string read_clipboard() {
    if (!has_display()) return {};
    auto ran = limited_run::run_with_limit(limited_run::Command{"xclip", {"-o", "-selection", "clipboard"}}, PROBE_LIMIT);
    if (!ran || !ran->success) return {};
    return ran->stdout_text;
}

}  // namespace qir::platform
