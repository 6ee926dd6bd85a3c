#include "support/proc_files.hpp"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace qir::test {

std::string proc_file(std::string_view pid, std::string_view name) {
    const std::string path = "/proc/" + std::string(pid) + "/" + std::string(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();  // the process ended while it was read
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string proc_file(pid_t pid, std::string_view name) { return proc_file(std::to_string(pid), name); }

std::vector<pid_t> proc_pids() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (auto* entry = ::readdir(proc)) {
        std::string_view name = entry->d_name;
        pid_t pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc{} && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

std::vector<std::string> proc_stat_fields(pid_t pid) {
    const std::string text = proc_file(pid, "stat");
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

std::optional<char> proc_state(pid_t pid) {
    auto fields = proc_stat_fields(pid);
    if (fields.empty() || fields[0].empty()) return std::nullopt;
    return fields[0][0];
}

}  // namespace qir::test
