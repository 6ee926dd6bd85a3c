#pragma once
// Files read in one call (whole, or their first line), and only files: the reader opens
// without waiting, so a FIFO, a device or a socket at the path is refused at once instead of
// holding the caller for good; it follows a link at the path only when the caller says so;
// and it stops at the caller's limit, so a file that grows without end (or a link to
// /dev/zero) costs no more memory than the limit.
#include "core/fd.hpp"
#include "core/result.hpp"

#include <cstddef>
#include <fcntl.h>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qir::file_read {

// Whether a link at the path itself is followed; links in the folders above it always are.
enum class FinalLink { Refused, Followed };

struct Options {
    FinalLink final_link = FinalLink::Refused;
    // A relative path is opened from this folder's descriptor (as openat does): with the
    // folder a walk by descriptor reached, and the link refused, nothing on the way can change.
    int folder = AT_FDCWD;
};

// Why a read failed, for a caller whose own message names the file already.
struct Failure {
    // The system's errno where a call failed (EISDIR for a folder, ELOOP for a link that is
    // not followed); 0 when the reader refused the file for its kind or its size.
    int error = 0;
    // The reason alone: "No such file or directory (os error 2)", "not a regular file",
    // "larger than 1024 bytes".
    std::string reason;
    // The path with the reason: "/x/y can't be read (No such file or directory (os error 2)).",
    // "/x/y is larger than 1024 bytes, so it was not read."
    std::string sentence;
    // Whether the file was longer than the limit (error is 0 then).
    bool too_large = false;
};

// The whole file at `path`, at most `limit` bytes of it; Failure::sentence when it cannot
// be read.
Result<std::string> read_all(const std::filesystem::path& path, std::size_t limit, Options options = {});
// The same, with the failure in its parts.
std::expected<std::string, Failure> read_all_detailed(const std::filesystem::path& path, std::size_t limit, Options options = {});

// The file at `path` open for reading from its start, checked as read_all checks it (a
// regular file, opened without waiting, its final link as `options` say), for a caller that
// reads it in pieces of its own.
std::expected<fd::Fd, Failure> open_regular(const std::filesystem::path& path, Options options = {});

// The file's first line without its line feed (the whole file when it has none), read no
// further than that: at most `limit` bytes, a longer line fails with `too_large` set.
std::expected<std::string, Failure> read_first_line(const std::filesystem::path& path, std::size_t limit, Options options = {});

// The file's first `limit` bytes, the whole file when it is shorter, checked as read_all
// checks it: for a caller that shows the start of a file and leaves the rest.
std::expected<std::string, Failure> read_head(const std::filesystem::path& path, std::size_t limit, Options options = {});

// Far above any file the program writes for itself or reads from the system it runs on.
inline constexpr std::size_t OWN_FILE_LIMIT = std::size_t{1} << 30;

// A file the program keeps in its own folders or that the system provides (/proc,
// /etc/os-release): links followed, at most OWN_FILE_LIMIT, nothing when it cannot be read.
// Content that someone else can put at a path goes through read_all with a limit of its own.
std::optional<std::string> read_own(const std::filesystem::path& path);

}  // namespace qir::file_read
