#include "core/fs_atomic.hpp"

#include "core/fd.hpp"
#include "core/util.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qir::fs_atomic {
namespace {

constexpr std::string_view TEMP_MARK = ".tmp-";
constexpr std::size_t TEMP_SUFFIX_CHARS = 6;  // mkostemp's XXXXXX
// Past this many bytes not yet on their way to the disk, a write asks the disk to start.
constexpr off_t WRITE_BEHIND_BYTES = 4 * 1024 * 1024;
constexpr std::string_view NOT_MADE = "the bytes to write could not be made";
constexpr const char* EXPORT_NOT_FULL = "\"{}\" is not a full path.";
constexpr const char* EXPORT_TO_LINK = "\"{}\" is a link; choose the file itself.";
constexpr const char* EXPORT_NOT_FILE = "\"{}\" is not a regular file; choose a file.";

std::string os_error(std::string_view what, const std::filesystem::path& path) {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(errno));
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// "." + the target's name + ".tmp-" + six letters or digits, as write_file names them.
bool is_temporary_name(std::string_view name) {
    if (name.size() < 1 + 1 + TEMP_MARK.size() + TEMP_SUFFIX_CHARS || name.front() != '.') return false;
    auto suffix = name.substr(name.size() - TEMP_SUFFIX_CHARS);
    auto mark = name.substr(name.size() - TEMP_SUFFIX_CHARS - TEMP_MARK.size(), TEMP_MARK.size());
    return mark == TEMP_MARK && std::all_of(suffix.begin(), suffix.end(), is_alnum);
}

}  // namespace

Result<void> write_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    return write_file_from(target, [bytes](const Put& put) { return put(bytes); }, mode);
}

Result<void> write_file_from(const std::filesystem::path& target, const std::function<bool(const Put& put)>& produce, mode_t mode) {
    std::error_code ec;
    auto folder = target.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            errno = ec.value();
            return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
        }
    }
    // A fresh, unpredictable name, so a link planted beside the target is never followed.
    // Close-on-exec: a child started meanwhile must not keep the new file open for writing
    // (an executable held that way cannot be started: "Text file busy").
    std::string temp_name = (folder / ("." + target.filename().string() + std::string(TEMP_MARK) + "XXXXXX")).string();
    fd::Fd file{::mkostemp(temp_name.data(), O_CLOEXEC)};
    if (file.fd < 0) return fail(os_error("cannot create a temporary file beside", target));
    std::filesystem::path temp(temp_name);
    auto discard = [&](std::string message) {
        const int failed = errno;
        std::filesystem::remove(temp, ec);
        errno = failed;
        return fail(std::move(message));
    };
    if (::fchmod(file.fd, mode) != 0) return discard(os_error("cannot set the permissions of", temp));
    bool written = true;
    off_t sent = 0;    // bytes handed to the file
    off_t synced = 0;  // of which the disk was asked to start writing
    const Put put = [&](std::string_view piece) {
        if (!fd::write_all(file.fd, piece)) return written = false;
        sent += static_cast<off_t>(piece.size());
        if (sent - synced >= WRITE_BEHIND_BYTES) {
            // Only a hint to start writing early: the fsync at the end is what counts.
            (void)::sync_file_range(file.fd, synced, sent - synced, SYNC_FILE_RANGE_WRITE);
            synced = sent;
        }
        return true;
    };
    if (!produce(put)) {
        if (!written) return discard(os_error("cannot write", temp));
        errno = EINVAL;
        return discard(std::string(NOT_MADE));
    }
    if (::fsync(file.fd) != 0) return discard(os_error("cannot sync", temp));
    ::close(file.fd);
    file.fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) return discard(os_error("cannot replace", target));
    fd::Fd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY)};
    if (dir.fd >= 0) ::fsync(dir.fd);
    return {};
}

Result<void> write_file_at(int folder, const std::string& name, std::string_view bytes, mode_t mode) {
    const std::string temp = "." + name + std::string(TEMP_MARK) + util::random_hex(TEMP_SUFFIX_CHARS / 2);
    fd::Fd file{::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return fail(fmt::format("cannot create a temporary file beside {}: {}", name, std::strerror(errno)));
    auto discard = [&](std::string_view what) {
        const int failed = errno;
        std::string message = fmt::format("{} {}: {}", what, name, std::strerror(failed));
        (void)::unlinkat(folder, temp.c_str(), 0);  // the failure is what is reported; a leftover goes at the next clean-up
        errno = failed;
        return fail(std::move(message));
    };
    if (::fchmod(file.fd, mode) != 0) return discard("cannot set the permissions of the new");
    if (!fd::write_all(file.fd, bytes)) return discard("cannot write");
    if (::fsync(file.fd) != 0) return discard("cannot sync");
    if (::close(file.release()) != 0) return discard("cannot write");
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return discard("cannot replace");
    fd::Fd synced{::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (synced.fd >= 0) ::fsync(synced.fd);
    return {};
}

Result<void> write_export(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
    // A relative path would land wherever the process happens to run.
    if (!target.is_absolute()) return fail(fmt::format(EXPORT_NOT_FULL, target.string()));
    // The rename would put a file where a link, a FIFO or a device was that something else
    // relies on; a path where nothing is yet, or a missing folder, goes on to the write.
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) return fail(fmt::format(EXPORT_TO_LINK, target.string()));
        if (!S_ISREG(info.st_mode)) return fail(fmt::format(EXPORT_NOT_FILE, target.string()));
    }
    return write_file(target, bytes, mode);
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
    fd::Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) return 0;
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (is_temporary_name(name)) names.push_back(std::move(name));
    }
    std::size_t removed = 0;
    // Relative to the folder that was listed, as files: a folder of that name stays, a link
    // goes without its target.
    for (const auto& name : names)
        if (::unlinkat(dir.fd, name.c_str(), 0) == 0) ++removed;
    return removed;
}

std::filesystem::path unreadable_name(const std::filesystem::path& path, std::chrono::system_clock::time_point at) {
    auto stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(at));
    return path.parent_path() / fmt::format("{}.unreadable-{}{}", path.stem().string(), stamp, path.extension().string());
}

}  // namespace qir::fs_atomic
