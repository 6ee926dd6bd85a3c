#include "core/file_read.hpp"

#include "core/fd.hpp"
#include "core/util.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::file_read {
namespace {

constexpr const char* CANT_READ = "{} can't be read ({}).";
constexpr const char* NOT_FOLLOWED = "{} is a link, and links are not followed here, so it was not read.";
constexpr const char* NOT_REGULAR = "{} is {}, not a regular file, so it was not read.";
constexpr const char* TOO_LARGE = "{} is larger than {} bytes, so it was not read.";
constexpr const char* NOT_REGULAR_REASON = "not a regular file";
constexpr const char* TOO_LARGE_REASON = "larger than {} bytes";
constexpr const char* LINK_REASON = "a link, which is not followed here";
constexpr const char* LINE_TOO_LONG = "{} has a first line longer than {} bytes, so it was not read.";
constexpr const char* LINE_TOO_LONG_REASON = "a first line longer than {} bytes";

// What grows the buffer when the file is longer than it said (or says nothing, as /proc does).
constexpr std::size_t READ_STEP = 64 * 1024;

std::unexpected<Failure> system_failure(const std::filesystem::path& path, int error) {
    std::string reason = util::os_error_text(error);
    std::string sentence = fmt::format(CANT_READ, path.string(), reason);
    return std::unexpected(Failure{error, std::move(reason), std::move(sentence)});
}

std::unexpected<Failure> too_large(const std::filesystem::path& path, std::size_t limit) {
    return std::unexpected(Failure{0, fmt::format(TOO_LARGE_REASON, limit), fmt::format(TOO_LARGE, path.string(), limit), true});
}

std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

bool is_link(int folder, const std::filesystem::path& path) {
    struct stat info {};
    return ::fstatat(folder, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Whether the descriptor is handed on still non-blocking: the readers below clear the flag
// only if a read ever says it would block, which a regular file on a local file system never
// does, so they spend no call on it.
enum class NonBlocking { Cleared, KeptForOwnReads };

// open_regular, leaving what fstat said of the file in `info`.
std::expected<fd::Fd, Failure> open_regular_file(const std::filesystem::path& path, Options options, struct stat& info,
                                                 NonBlocking non_blocking) {
    const bool follow = options.final_link == FinalLink::Followed;
    // Opened without waiting: a FIFO would otherwise hold the open until a writer came.
    fd::Fd file(::openat(options.folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
    if (file.fd < 0) {
        int error = errno;
        if (error == ELOOP && !follow && is_link(options.folder, path))
            return std::unexpected(Failure{ELOOP, LINK_REASON, fmt::format(NOT_FOLLOWED, path.string())});
        return system_failure(path, error);
    }
    if (::fstat(file.fd, &info) != 0) return system_failure(path, errno);
    // A folder says so as reading one always did.
    if (S_ISDIR(info.st_mode)) return system_failure(path, EISDIR);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(Failure{0, NOT_REGULAR_REASON, fmt::format(NOT_REGULAR, path.string(), kind_of(info.st_mode))});
    // A regular file reads as usual again, on a file system that would honour the flag too;
    // of the flags F_SETFL sets, the open above gave it O_NONBLOCK alone.
    if (non_blocking == NonBlocking::Cleared && ::fcntl(file.fd, F_SETFL, 0) != 0) return system_failure(path, errno);
    return file;
}

// One read of a file open_regular_file kept non-blocking: a signal's interruption is read
// again, and a file system that honours the flag gets it cleared and the read again.
ssize_t read_some(int fd, char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || ::fcntl(fd, F_SETFL, 0) != 0) return -1;
    }
}

}  // namespace

std::expected<fd::Fd, Failure> open_regular(const std::filesystem::path& path, Options options) {
    struct stat info {};
    return open_regular_file(path, options, info, NonBlocking::Cleared);
}

std::expected<std::string, Failure> read_all_detailed(const std::filesystem::path& path, std::size_t limit, Options options) {
    struct stat info {};
    auto opened = open_regular_file(path, options, info, NonBlocking::KeptForOwnReads);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const fd::Fd file = std::move(*opened);
    const auto size = static_cast<std::uintmax_t>(std::max<off_t>(info.st_size, 0));
    if (size > limit) return too_large(path, limit);

    std::string bytes;
    std::size_t done = 0;
    // The size the file gave and one byte more, so that its end shows in a second read of one
    // byte; a file that says nothing of its size (as /proc's do) grows by READ_STEP.
    std::size_t expected = size > 0 ? static_cast<std::size_t>(size) : READ_STEP;
    while (true) {
        if (done == bytes.size()) {
            // Never more than one byte past the limit: that byte tells a file that is too long.
            std::size_t room = std::min(limit - std::min(done, limit), expected) + 1;
            bytes.resize(done + room);
            expected = std::max(done, READ_STEP);
        }
        const std::size_t asked = bytes.size() - done;
        ssize_t n = read_some(file.fd, bytes.data() + done, asked);
        if (n < 0) return system_failure(path, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (done > limit) return too_large(path, limit);
        // A regular file that gave the size it said and stopped short of what was asked is at
        // its end: the read that would only say so is left out (a manifest listing reads
        // thousands of files).
        if (size > 0 && done == size && static_cast<std::size_t>(n) < asked) break;
    }
    bytes.resize(done);
    return bytes;
}

std::expected<std::string, Failure> read_first_line(const std::filesystem::path& path, std::size_t limit, Options options) {
    struct stat info {};
    auto opened = open_regular_file(path, options, info, NonBlocking::KeptForOwnReads);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const fd::Fd file = std::move(*opened);
    std::string line;
    char piece[READ_STEP];
    for (;;) {
        ssize_t n = read_some(file.fd, piece, sizeof piece);
        if (n < 0) return system_failure(path, errno);
        if (n == 0) return line;
        std::string_view got(piece, static_cast<std::size_t>(n));
        const std::size_t end = got.find('\n');
        const std::size_t taken = std::min(end, got.size());
        if (line.size() + taken > limit)
            return std::unexpected(Failure{0, fmt::format(LINE_TOO_LONG_REASON, limit), fmt::format(LINE_TOO_LONG, path.string(), limit), true});
        line.append(got.substr(0, taken));
        if (end != std::string_view::npos) return line;
    }
}

std::expected<std::string, Failure> read_head(const std::filesystem::path& path, std::size_t limit, Options options) {
    struct stat info {};
    auto opened = open_regular_file(path, options, info, NonBlocking::KeptForOwnReads);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const fd::Fd file = std::move(*opened);
    std::string bytes(limit, '\0');
    std::size_t done = 0;
    while (done < limit) {
        ssize_t n = read_some(file.fd, bytes.data() + done, limit - done);
        if (n < 0) return system_failure(path, errno);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

Result<std::string> read_all(const std::filesystem::path& path, std::size_t limit, Options options) {
    auto read = read_all_detailed(path, limit, options);
    if (!read) return fail(std::move(read.error().sentence));
    return std::move(*read);
}

std::optional<std::string> read_own(const std::filesystem::path& path) {
    auto read = read_all_detailed(path, OWN_FILE_LIMIT, {.final_link = FinalLink::Followed});
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace qir::file_read
