#include "shell/os_info.hpp"

#include "core/file_read.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace qir::shell::os_info {
namespace {

// One value of os-release, without its quotes.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// The locale that messages are shown in, as the C library picks it.
std::string posix_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

}  // namespace

std::optional<std::string> bcp47_locale(std::string_view posix) {
    posix = posix.substr(0, posix.find_first_of(".@"));
    if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
    std::string out(posix);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

OsInfo read() {
    OsInfo info;
    utsname uts{};
    if (::uname(&uts) == 0) {
        info.name = uts.sysname;
        info.version = uts.release;
        info.arch = uts.machine;
    }
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        auto text = file_read::read_own(file);
        if (!text) continue;
        if (auto name = os_release_value(*text, "NAME")) info.name = *name;
        if (auto version = os_release_value(*text, "VERSION_ID")) info.version = *version;
        break;
    }
    info.locale = bcp47_locale(posix_locale());
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) info.hostname = host;
    return info;
}

}  // namespace qir::shell::os_info
