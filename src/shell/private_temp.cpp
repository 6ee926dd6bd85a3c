#include "shell/private_temp.hpp"

#include "core/fd.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::shell {
namespace {

namespace fs = std::filesystem;

// The runtime folder as the XDG base-directory rules define it: absolute, a real folder,
// owned by this user and closed to everyone else. Anything else is not trusted.
bool usable_runtime_dir(const char* value) {
    if (!value || value[0] != '/') return false;
    struct stat info {};
    if (::lstat(value, &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

Result<void> ensure_private_dir(const fs::path& dir) { return fd::ensure_private_dir(dir); }

Result<fs::path> private_temp_dir(const fs::path& data_dir) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); usable_runtime_dir(runtime)) {
        fs::path dir = fs::path(runtime) / PRIVATE_TEMP_NAME;
        if (ensure_private_dir(dir)) return dir;
    }
    if (data_dir.empty()) return fail("No private folder for temporary files: the data folder is unknown");
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    fs::path dir = data_dir / "tmp";
    TRY_VOID(ensure_private_dir(dir));
    return dir;
}

}  // namespace qir::shell
