#pragma once
// What the page may learn about the machine it runs on: the operating system's name and
// version, the processor architecture, the user's locale and the host name.
#include <optional>
#include <string>

namespace qir::shell::os_info {

struct OsInfo {
    std::string name;     // "Debian GNU/Linux" (os-release NAME), else the kernel's name
    std::string version;  // "12" (os-release VERSION_ID), else the kernel's release
    std::string arch;     // "x86_64", "aarch64", ...
    std::string family = "unix";
    std::optional<std::string> locale;  // BCP 47 ("en-US"); none for the C and POSIX locales
    std::string hostname;
    std::string exe_extension;  // executables carry no extension here
};

OsInfo read();

// "en_US.UTF-8" -> "en-US", "de_DE@euro" -> "de-DE"; none for "C", "POSIX" and empty texts.
std::optional<std::string> bcp47_locale(std::string_view posix_locale);

}  // namespace qir::shell::os_info
