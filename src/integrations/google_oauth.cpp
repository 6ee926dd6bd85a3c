#include "integrations/google_oauth.hpp"

#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"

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

constexpr const char* GMAIL_FAILED_LOG = "[google_oauth] gmail file migration failed: {}";
constexpr const char* GMAIL_MIGRATED_LOG = "[google_oauth] migrated ~/.gmail-mcp files to the working Gmail server's layout";

// Google's endpoints for the installed-application sign-in, and its loopback redirect.
constexpr std::string_view GOOGLE_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
constexpr std::string_view GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";
constexpr std::string_view GOOGLE_REDIRECT_URI = "http://127.0.0.1";
// The desktop sign-in client is a build setting, never a value in the source: a build made
// without it carries none, and an older sign-in without its own client is then not migrated.
#ifdef QIR_GOOGLE_CLIENT_ID
constexpr std::string_view GOOGLE_CLIENT_ID = QIR_GOOGLE_CLIENT_ID;
#else
constexpr std::string_view GOOGLE_CLIENT_ID = "";
#endif
#ifdef QIR_GOOGLE_CLIENT_SECRET
constexpr std::string_view GOOGLE_CLIENT_SECRET = QIR_GOOGLE_CLIENT_SECRET;
#else
constexpr std::string_view GOOGLE_CLIENT_SECRET = "";
#endif


// True when the files must be written in the connector's layout: no keys file yet, or the
// keys document was stored as "credentials.json" by an older build.
bool gmail_needs_migration(const std::filesystem::path& folder) {
    if (!util::path_exists(folder / "gcp-oauth.keys.json")) return true;
    auto text = util::read_text(folder / "credentials.json");
    if (!text) return true;
    auto credentials = json_depth::parse(*text);
    if (credentials.is_discarded()) return true;
    return credentials.is_object() && credentials.contains("installed");
}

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

void migrate_gmail_files(const std::filesystem::path& folder) {
    auto text = util::read_text(folder / "token.json");
    if (!text) return;
    auto token = json_depth::parse(*text);
    if (token.is_discarded() || !gmail_needs_migration(folder)) return;
    if (!token.is_object()) return;
    auto access = json_member::text(token, "token");
    auto refresh = json_member::text(token, "refresh_token");
    if (!access || !refresh) return;
    std::string scope;
    if (auto scopes = token.find("scopes"); scopes != token.end() && scopes->is_array()) {
        for (const auto& entry : *scopes) {
            if (!entry.is_string()) continue;
            if (!scope.empty()) scope.push_back(' ');
            scope += entry.get<std::string>();
        }
    }
    auto client_id = json_member::text(token, "client_id").value_or(std::string(GOOGLE_CLIENT_ID));
    auto client_secret = json_member::text(token, "client_secret").value_or(std::string(GOOGLE_CLIENT_SECRET));
    if (client_id.empty() || client_secret.empty()) {
        log::warn(LOG, GMAIL_FAILED_LOG, "the saved sign-in names no Google client and this build has none");
        return;
    }
    nlohmann::json keys{{"installed",
                         {{"client_id", client_id},
                          {"auth_uri", GOOGLE_AUTH_URI},
                          {"token_uri", GOOGLE_TOKEN_URI},
                          {"client_secret", client_secret},
                          {"redirect_uris", nlohmann::json::array({GOOGLE_REDIRECT_URI})}}}};
    if (auto written = write_gmail_mcp_files(folder, keys, *access, *refresh, scope); !written)
        log::warn(LOG, GMAIL_FAILED_LOG, written.error());
    else
        log::info(LOG, GMAIL_MIGRATED_LOG);
}

void prepare_gmail_files() {
    auto folder = gmail_mcp_dir();
    if (!folder) return;
    migrate_gmail_files(*folder);
    if (!util::path_exists(*folder)) return;
    rt::spawn_thread([dir = *folder] { restrict_gmail_dir(dir); });
}

}  // namespace qir::google_oauth
