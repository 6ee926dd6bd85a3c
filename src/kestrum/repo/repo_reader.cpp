#include "kestrum/repo/repo_reader.hpp"

#include "core/fd.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/repo/hardened_git.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qir::kestrum::repo {
namespace {

namespace fs = std::filesystem;
using fd::Fd;

constexpr const char* CANT_CHECK = "{} can't be checked ({})";
constexpr const char* IS_SYMLINK = "{} is a symlink; QIR never writes through a symlink";
constexpr const char* NOT_A_FOLDER = "{} is a file, not a folder";
constexpr const char* NOT_REGULAR = "{} is not a regular file";
constexpr const char* CANT_READ = "{} can't be read ({})";
constexpr const char* TOO_LARGE = "{} is larger than {} bytes";

std::vector<std::string> segments(std::string_view relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        parts.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

RepoRead failure(const char* message, const fs::path& path) {
    return {.kind = RepoRead::Kind::Failure, .text = fmt::format(fmt::runtime(message), display_path(path))};
}
RepoRead failure(const char* message, const fs::path& path, int error) {
    return {.kind = RepoRead::Kind::Failure, .text = fmt::format(fmt::runtime(message), display_path(path), util::os_error_text(error))};
}

}  // namespace

RepoRead read_repo_file(const fs::path& root, std::string_view relative) {
    // Each folder is held open while the next segment is looked up in it, so a folder that is
    // swapped for a link between the check and the open is never followed.
    Fd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return errno == ENOENT ? RepoRead{} : failure(CANT_CHECK, root, errno);
    std::vector<std::string> parts = segments(relative);
    fs::path path = root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        bool last = i + 1 == parts.size();
        path /= name;
        struct ::stat status {};
        if (::fstatat(folder.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? RepoRead{} : failure(CANT_CHECK, path, errno);
        if (S_ISLNK(status.st_mode)) return failure(IS_SYMLINK, path);
        if (!last) {
            if (!S_ISDIR(status.st_mode)) return failure(NOT_A_FOLDER, path);
            Fd next(::openat(folder.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd < 0) {
                if (errno == ENOENT) return {};
                if (errno == ELOOP) return failure(IS_SYMLINK, path);
                if (errno == ENOTDIR) {
                    // A link or a file took the folder's place after the check.
                    struct ::stat now {};
                    bool link = ::fstatat(folder.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode);
                    return failure(link ? IS_SYMLINK : NOT_A_FOLDER, path);
                }
                return failure(CANT_CHECK, path, errno);
            }
            folder.reset();
            folder.fd = next.release();
            continue;
        }
        if (!S_ISREG(status.st_mode)) return failure(NOT_REGULAR, path);
        Fd file(::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
        if (file.fd < 0) return failure(CANT_READ, path, errno);
        struct ::stat opened {};
        if (::fstat(file.fd, &opened) != 0) return failure(CANT_READ, path, errno);
        if (!S_ISREG(opened.st_mode)) return failure(NOT_REGULAR, path);
        std::string bytes;
        char buffer[65536];
        while (bytes.size() <= REPO_FILE_LIMIT) {
            std::size_t want = std::min(sizeof buffer, REPO_FILE_LIMIT + 1 - bytes.size());
            ssize_t got = ::read(file.fd, buffer, want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return failure(CANT_READ, path, errno);
            if (got == 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        if (bytes.size() > REPO_FILE_LIMIT)
            return {.kind = RepoRead::Kind::Failure, .text = fmt::format(TOO_LARGE, display_path(path), REPO_FILE_LIMIT)};
        return {.kind = RepoRead::Kind::Content, .text = std::move(bytes)};
    }
    return {};
}

std::optional<std::string> read_repo_text(const fs::path& root, std::string_view relative) {
    RepoRead read = read_repo_file(root, relative);
    if (read.kind != RepoRead::Kind::Content || !unicode::valid_utf8(read.text)) return std::nullopt;
    return std::move(read.text);
}

std::optional<nlohmann::json> read_repo_json(const fs::path& root, std::string_view relative) {
    auto text = read_repo_text(root, relative);
    if (!text) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool exists_without_symlink(const fs::path& root, std::string_view relative) {
    fs::path path = root;
    for (const std::string& name : segments(relative)) {
        path /= name;
        struct ::stat status {};
        if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
    }
    return true;
}

Result<struct ::stat> link_metadata(const fs::path& path) {
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0) return fail(util::os_error_text(errno));
    return status;
}

}  // namespace qir::kestrum::repo
