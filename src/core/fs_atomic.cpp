#include "core/fs_atomic.hpp"

#include "core/fd.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::fs_atomic {
namespace {

std::string os_error(std::string_view what, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

}  // namespace

Result<void> write_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    std::error_code ec;
    auto folder = target.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    }
    // A fresh, unpredictable name, so a link planted beside the target is never followed.
    // Close-on-exec: a child started meanwhile must not keep the new file open for writing
    // (an executable held that way cannot be started: "Text file busy").
    std::string temp_name = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    fd::Fd file{::mkostemp(temp_name.data(), O_CLOEXEC)};
    if (file.fd < 0) return fail(os_error("cannot create a temporary file beside", target));
    std::filesystem::path temp(temp_name);
    auto discard = [&](std::string message) {
        std::filesystem::remove(temp, ec);
        return fail(std::move(message));
    };
    if (::fchmod(file.fd, mode) != 0) return discard(os_error("cannot set the permissions of", temp));
    if (!fd::write_all(file.fd, bytes)) return discard(os_error("cannot write", temp));
    if (::fsync(file.fd) != 0) return discard(os_error("cannot sync", temp));
    ::close(file.fd);
    file.fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard(os_error("cannot replace", target));
    fd::Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

}  // namespace qir::fs_atomic
