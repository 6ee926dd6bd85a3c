#include "integrations/google_oauth.hpp"

#include "core/fs_atomic.hpp"
#include "core/log.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qir::google_oauth {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::google_oauth";

std::string restrict_error(const std::filesystem::path& path, int error) {
    return "Couldn't restrict " + path.string() + " to your user: " + std::strerror(error);
}

void warn_not_restricted(std::string_view error) {
    log::warn(LOG, "[google_oauth] couldn't restrict ~/.gmail-mcp to the current user: {}", error);
}

// Sets a regular file in `dir_fd` to 0600 without following a link at its name.
int chmod_file_no_follow(int dir_fd, const char* name) {
    if (::fchmodat(dir_fd, name, 0600, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOTSUP) return errno;
    // Without /proc the C library cannot change a mode without following; open the file
    // itself instead (O_NOFOLLOW refuses a link) and change the mode through the descriptor.
    int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int result = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

}  // namespace

std::optional<std::filesystem::path> gmail_mcp_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".gmail-mcp";
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir) / ".gmail-mcp";
    return std::nullopt;
}

Result<void> write_gmail_mcp_files(const std::filesystem::path& folder, const nlohmann::json& keys,
                                   std::string_view access_token, std::string_view refresh_token,
                                   std::string_view scope) {
    // nlohmann writes object members in ascending byte order; dump adds no final line feed.
    TRY_VOID(fs_atomic::write_file(folder / "gcp-oauth.keys.json", keys.dump(2), 0600));
    nlohmann::json credentials{{"access_token", access_token},
                               {"expiry_date", 1},
                               {"refresh_token", refresh_token},
                               {"scope", scope},
                               {"token_type", "Bearer"}};
    TRY_VOID(fs_atomic::write_file(folder / "credentials.json", credentials.dump(2), 0600));
    return {};
}

void restrict_gmail_dir(const std::filesystem::path& folder) {
    std::size_t count = 0;
    struct stat own {};
    if (::lstat(folder.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        log::info(LOG, "[google_oauth] {} is a symlink; left as it is", folder.string());
    } else if (::lstat(folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) {
        // One descriptor for the folder, opened without following a link, so the mode change
        // and the listing both apply to the folder that was checked.
        int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0 || ::fchmod(dir_fd, 0700) != 0) {
            warn_not_restricted(restrict_error(folder, errno));
            if (dir_fd >= 0) ::close(dir_fd);
            return;
        }
        count = 1;
        int list_fd = ::dup(dir_fd);
        DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
        if (!dir) {
            warn_not_restricted(std::strerror(errno));
            if (list_fd >= 0) ::close(list_fd);
            ::close(dir_fd);
            return;
        }
        bool failed = false;
        while (!failed) {
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) {
                    warn_not_restricted(std::strerror(errno));
                    failed = true;
                }
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat meta {};
            if (::fstatat(dir_fd, entry->d_name, &meta, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(meta.st_mode)) continue;
            if (int error = chmod_file_no_follow(dir_fd, entry->d_name); error != 0) {
                warn_not_restricted(restrict_error(folder / entry->d_name, error));
                failed = true;
                break;
            }
            ++count;
        }
        ::closedir(dir);
        ::close(dir_fd);
        if (failed) return;
    }
    log::info(LOG, "[google_oauth] ~/.gmail-mcp restricted to the current user ({} path(s))", count);
}

}  // namespace qir::google_oauth
