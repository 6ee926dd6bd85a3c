#include "integrations/google_oauth.hpp"

#include "core/fd.hpp"
#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "core/util.hpp"
#include "desktop/operator_apps.hpp"
#include "protection/redaction.hpp"
#include "shell/http_exchange.hpp"
#include "desktop/operator.hpp"
#include "integrations/oauth_util.hpp"
#include "mcp/mcp_credentials.hpp"
#include "shell/notices.hpp"
#include "storage/keystore.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/core.h>

namespace qir::google_oauth {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::google_oauth";

constexpr const char* GMAIL_FAILED_LOG = "[google_oauth] gmail file migration failed: {}";
constexpr const char* GMAIL_MIGRATED_LOG = "[google_oauth] migrated ~/.gmail-mcp files to the working Gmail server's layout";

// Google's addresses written into client configurations for other programs.
constexpr std::string_view GOOGLE_AUTH_URI = "https://accounts.google.com/o/oauth2/auth";
constexpr std::string_view GOOGLE_CERTS_URI = "https://www.googleapis.com/oauth2/v1/certs";
constexpr std::string_view MIGRATED_REDIRECT_URI = "http://localhost";

constexpr std::string_view LABEL = "Google";
constexpr const char* NEVER_CAME_BACK =
    "Google never came back. If you just enabled an extra capability, that scope probably isn't registered on the OAuth "
    "consent screen yet — check the browser tab for an \"invalid_scope\" error, then try again with it unticked.";
constexpr const char* NO_CODE = "No authorization code in Google's redirect.";
constexpr const char* RETURNED_ERROR = "Google returned an error: {}";
constexpr const char* EXCHANGE_FAILED = "Token exchange request failed: {}";
constexpr const char* NO_ACCESS_TOKEN = "Google did not return an access token: {}";
constexpr const char* NO_HOME = "Could not resolve home directory";
constexpr const char* NOT_JSON = "error decoding response body: the answer is not JSON";
constexpr const char* CONNECTED = "Google connected — tokens saved.";
constexpr const char* NOT_PRIVATE_NOTICE =
    "Google is connected, but QIR couldn't make its sign-in files private to your user account ({}). It will try again when "
    "QIR next starts.";
constexpr const char* ADS_NOT_SAVED_NOTICE =
    "Google is connected, but QIR couldn't save the Google Ads sign-in to the system keyring ({}). Connect Google again to use "
    "Google Ads.";
constexpr const char* UNKNOWN_CAPABILITY = "Ignoring unknown Google capability '{}'";

constexpr rt::Duration HEALTH_LIMIT = std::chrono::seconds(10);
constexpr const char* HEALTH_NO_HOME = "Could not resolve the home directory.";
constexpr const char* HEALTH_NOT_CONNECTED = "Google isn't connected yet — connect it in Connections.";
constexpr const char* HEALTH_NO_REFRESH =
    "Google returned no refresh token, so this sign-in expires within the hour. Reconnect Google Workspace.";
constexpr const char* HEALTH_UNREACHABLE = "Couldn't reach Google to check the sign-in ({}). Check your connection.";
constexpr const char* HEALTH_CONNECTED = "Google Workspace is authorized and the sign-in refreshes cleanly.";
constexpr const char* HEALTH_REVOKED = "Google has revoked this sign-in (invalid_grant). Reconnect Google Workspace in Connections.";
constexpr const char* HEALTH_REJECTED = "Google rejected the saved sign-in. Reconnect Google Workspace in Connections.";

constexpr std::array<std::string_view, 3> SIGN_IN_FILES = {"token.json", "credentials.json", "gcp-oauth.keys.json"};
// A sign-in file is a few kilobytes; a larger one is no sign-in file.
constexpr std::size_t SIGN_IN_FILE_LIMIT = 1024 * 1024;

// One of the sign-in files: the folder is shared with the Gmail server, which writes its own
// files there, so what is read is a regular file of its own (no link), read within a limit.
std::optional<std::string> read_sign_in_file(const std::filesystem::path& path) {
    auto text = file_read::read_all(path, SIGN_IN_FILE_LIMIT);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// True when the files must be written in the connector's layout: no keys file yet, or the
// keys document was stored as "credentials.json" by an older build.
bool gmail_needs_migration(const std::filesystem::path& folder) {
    if (!util::path_exists(folder / "gcp-oauth.keys.json")) return true;
    auto text = read_sign_in_file(folder / "credentials.json");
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
    auto home = util::home_dir();
    if (!home) return std::nullopt;
    return *home / ".gmail-mcp";
}

Result<void> write_gmail_mcp_files(const std::filesystem::path& folder, const nlohmann::json& keys,
                                   std::string_view access_token, std::string_view refresh_token,
                                   std::string_view scope) {
    // nlohmann writes object members in ascending byte order; dump adds no final line feed.
    TRY_VOID(write_private_file(folder / "gcp-oauth.keys.json", keys.dump(2)));
    nlohmann::json credentials{{"access_token", access_token},
                               {"expiry_date", 1},
                               {"refresh_token", refresh_token},
                               {"scope", scope},
                               {"token_type", "Bearer"}};
    TRY_VOID(write_private_file(folder / "credentials.json", credentials.dump(2)));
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
    auto text = read_sign_in_file(folder / "token.json");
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
    const auto& built = oauth_util::built_providers();
    auto client_id = json_member::text(token, "client_id").value_or(built.google_client_id);
    auto client_secret = json_member::text(token, "client_secret").value_or(built.google_client_secret);
    if (client_id.empty() || client_secret.empty()) {
        log::warn(LOG, GMAIL_FAILED_LOG, "the saved sign-in names no Google client and this build has none");
        return;
    }
    nlohmann::json keys{{"installed",
                         {{"client_id", client_id},
                          {"auth_uri", GOOGLE_AUTH_URI},
                          {"token_uri", built.google_token_url},
                          {"client_secret", client_secret},
                          {"redirect_uris", nlohmann::json::array({MIGRATED_REDIRECT_URI})}}}};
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

std::string scope_text(const std::vector<std::string>& capabilities) {
    std::vector<std::string_view> scopes(BASE_SCOPES.begin(), BASE_SCOPES.end());
    for (const auto& key : capabilities) {
        auto row = std::ranges::find(CAPABILITIES, key, &Capability::key);
        if (row == CAPABILITIES.end()) {
            log::warn(LOG, UNKNOWN_CAPABILITY, key);
            continue;
        }
        if (std::ranges::find(scopes, row->scope) == scopes.end()) scopes.push_back(row->scope);
    }
    std::string text;
    for (auto scope : scopes) {
        if (!text.empty()) text.push_back(' ');
        text += scope;
    }
    return text;
}

Result<void> restrict_to_user(const std::filesystem::path& path, bool is_folder) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (is_folder ? O_DIRECTORY : O_NONBLOCK));
    if (fd < 0) return fail(restrict_error(path, errno));
    int result = ::fchmod(fd, is_folder ? 0700 : 0600) == 0 ? 0 : errno;
    ::close(fd);
    if (result != 0) return fail(restrict_error(path, result));
    return {};
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = fs_atomic::write_file(path, bytes, 0600); !written) return fail(written.error());
    if (auto narrowed = restrict_to_user(path, false); !narrowed) notices::push_notice(fmt::format(NOT_PRIVATE_NOTICE, narrowed.error()));
    return {};
}

namespace {

std::string lossy_path(const std::filesystem::path& path) { return unicode::lossy_utf8(path.string()); }

// The OAuth client as Google's "installed application" credentials document names it.
nlohmann::json installed_credentials(const oauth_util::Providers& clients, std::string_view redirect) {
    return {{"installed",
             {{"auth_provider_x509_cert_url", GOOGLE_CERTS_URI},
              {"auth_uri", GOOGLE_AUTH_URI},
              {"client_id", clients.google_client_id},
              {"client_secret", clients.google_client_secret},
              {"project_id", clients.google_project_id},
              {"redirect_uris", nlohmann::json::array({redirect})},
              {"token_uri", clients.google_token_url}}}};
}

// The Google Ads server's secrets that a sign-in writes, and so a disconnect removes; the
// developer token and customer ids the user typed are not the sign-in's.
constexpr std::array<const char*, 3> ADS_SIGN_IN_VARIABLES = {"GOOGLE_ADS_CLIENT_ID", "GOOGLE_ADS_CLIENT_SECRET", "GOOGLE_ADS_REFRESH_TOKEN"};

// Stores the Google Ads server's credentials; a failure is told in a notice, the sign-in stands.
void store_ads_credentials(const oauth_util::Providers& clients, const std::string& refresh_token) {
    const std::array<const std::string*, 3> values = {&clients.google_client_id, &clients.google_client_secret, &refresh_token};
    Result<void> stored;
    for (std::size_t i = 0; i < ADS_SIGN_IN_VARIABLES.size() && stored; ++i)
        stored = mcp::store_credential(std::string(ADS_SERVER), ADS_SIGN_IN_VARIABLES[i], *values[i]);
    if (!stored) notices::push_notice(fmt::format(ADS_NOT_SAVED_NOTICE, stored.error()));
}

std::vector<std::string> saved_scopes() {
    std::vector<std::string> scopes;
    auto folder = gmail_mcp_dir();
    if (!folder) return scopes;
    auto text = read_sign_in_file(*folder / "token.json");
    if (!text) return scopes;
    auto token = json_depth::parse(*text);
    if (token.is_discarded() || !token.is_object()) return scopes;
    auto list = token.find("scopes");
    if (list == token.end() || !list->is_array()) return scopes;
    for (const auto& entry : *list)
        if (entry.is_string()) scopes.push_back(entry.get<std::string>());
    return scopes;
}

nlohmann::ordered_json health(std::string_view state, std::string detail) {
    return nlohmann::ordered_json{{"state", state}, {"detail", std::move(detail)}};
}

bool is_regular_file_itself(const std::filesystem::path& path) {
    struct stat meta {};
    return ::lstat(path.c_str(), &meta) == 0 && S_ISREG(meta.st_mode);
}

}  // namespace

Result<nlohmann::ordered_json> google_oauth_connect(shell::App& app, const std::vector<std::string>& capabilities) {
    const oauth_util::Providers clients = oauth_util::providers(app);
    auto listener = TRY(oauth_util::bind_free_port());
    const std::string redirect = fmt::format("http://127.0.0.1:{}", listener.port);
    const std::string scopes = scope_text(capabilities);
    const std::string state = oauth_util::new_state();
    const std::string verifier = oauth_util::pkce_verifier();
    const std::string address =
        fmt::format("{}?client_id={}&redirect_uri={}&response_type=code&scope={}&access_type=offline&prompt=consent"
                    "&include_granted_scopes=true&code_challenge={}&code_challenge_method=S256&state={}",
                    clients.google_authorize_url, url::percent_encode(clients.google_client_id), url::percent_encode(redirect),
                    url::percent_encode(scopes), oauth_util::pkce_challenge(verifier), state);
    TRY_VOID(operator_::open_url(address));
    oauth_util::WaitTexts texts{std::string(LABEL), NEVER_CAME_BACK, NO_CODE, RETURNED_ERROR};
    auto code_redirect = TRY(oauth_util::wait_for_code(std::move(listener), texts, state));

    auto exchanged = oauth_util::post_form(clients.google_token_url,
                                           {{"code", code_redirect.code},
                                            {"client_id", clients.google_client_id},
                                            {"client_secret", clients.google_client_secret},
                                            {"redirect_uri", redirect},
                                            {"code_verifier", verifier},
                                            {"grant_type", "authorization_code"}},
                                           shell::http_exchange::DEFAULT_TIME_LIMIT);
    if (!exchanged) return fail(fmt::format(EXCHANGE_FAILED, exchanged.error()));
    auto answer = json_depth::parse(exchanged->body);
    if (answer.is_discarded()) return fail(NOT_JSON);
    auto access = answer.is_object() ? json_member::text(answer, "access_token") : std::nullopt;
    if (!access) return fail(fmt::format(NO_ACCESS_TOKEN, redaction::mask_credentials(answer.dump())));
    const std::string refresh = answer.is_object() ? json_member::text(answer, "refresh_token").value_or("") : "";
    const std::string granted = answer.is_object() ? json_member::text(answer, "scope").value_or("") : "";

    auto folder = gmail_mcp_dir();
    if (!folder) return fail(NO_HOME);
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error) return fail(error.message());
    if (auto narrowed = restrict_to_user(*folder, true); !narrowed) notices::push_notice(fmt::format(NOT_PRIVATE_NOTICE, narrowed.error()));

    nlohmann::json keys = installed_credentials(clients, redirect);
    TRY_VOID(write_private_file(*folder / "credentials.json", keys.dump(2)));
    nlohmann::json scope_list = nlohmann::json::array();
    for (auto word : oauth_util::white_space_words(granted)) scope_list.push_back(word);
    nlohmann::json token{{"client_id", clients.google_client_id},
                         {"client_secret", clients.google_client_secret},
                         {"refresh_token", refresh},
                         {"scopes", scope_list},
                         {"token", *access},
                         {"token_uri", clients.google_token_url}};
    TRY_VOID(write_private_file(*folder / "token.json", token.dump(2)));
    TRY_VOID(write_gmail_mcp_files(*folder, keys, *access, refresh, granted));

    if (!refresh.empty() && std::ranges::find(capabilities, std::string("ads")) != capabilities.end()) store_ads_credentials(clients, refresh);

    code_redirect.tab.show_connected();
    return nlohmann::ordered_json{{"success", true},
                                  {"creds_path", lossy_path(*folder / "credentials.json")},
                                  {"token_path", lossy_path(*folder / "token.json")},
                                  {"message", CONNECTED},
                                  {"client_id", clients.google_client_id}};
}

nlohmann::ordered_json google_auth_health(shell::App& app) {
    auto folder = gmail_mcp_dir();
    if (!folder) return health("not_connected", HEALTH_NO_HOME);
    auto text = read_sign_in_file(*folder / "token.json");
    if (!text) return health("not_connected", HEALTH_NOT_CONNECTED);
    const std::string refresh = refresh_token_in(*text).value_or("");
    if (refresh.empty()) return health("reconnect_required", HEALTH_NO_REFRESH);
    const oauth_util::Providers clients = oauth_util::providers(app);
    auto reply = oauth_util::post_form(clients.google_token_url,
                                       {{"client_id", clients.google_client_id},
                                        {"client_secret", clients.google_client_secret},
                                        {"refresh_token", refresh},
                                        {"grant_type", "refresh_token"}},
                                       HEALTH_LIMIT);
    if (!reply) return health("unknown", fmt::format(HEALTH_UNREACHABLE, reply.error()));
    if (reply->status >= 200 && reply->status <= 299) return health("connected", HEALTH_CONNECTED);
    if (reply->body.find("invalid_grant") != std::string::npos) return health("reconnect_required", HEALTH_REVOKED);
    return health("reconnect_required", HEALTH_REJECTED);
}

nlohmann::ordered_json google_capabilities() {
    const auto scopes = saved_scopes();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& row : CAPABILITIES)
        rows.push_back({{"key", row.key}, {"label", row.label}, {"granted", std::ranges::find(scopes, row.scope) != scopes.end()}});
    return rows;
}

std::vector<std::string> google_granted_services() {
    const auto scopes = saved_scopes();
    auto any_contains = [&](std::string_view part) {
        return std::ranges::any_of(scopes, [&](const std::string& scope) { return scope.find(part) != std::string::npos; });
    };
    std::vector<std::string> services;
    if (any_contains("gmail") || any_contains("mail.google.com")) services.emplace_back("Gmail");
    if (any_contains("auth/calendar")) services.emplace_back("Calendar");
    if (any_contains("auth/drive")) services.emplace_back("Drive & Docs");
    for (const auto& row : CAPABILITIES)
        if (std::ranges::find(scopes, row.scope) != scopes.end()) services.emplace_back(row.label);
    return services;
}

std::optional<std::string> refresh_token_in(std::string_view json_text) {
    auto value = json_depth::parse(json_text);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return json_member::text(value, "refresh_token");
}

std::vector<std::string> own_sign_in_files(const std::filesystem::path& folder, std::string_view client_id) {
    std::vector<std::string> chosen;
    // A build without a client would otherwise count every file as its own.
    if (client_id.empty()) return chosen;
    for (auto name : SIGN_IN_FILES) {
        const auto path = folder / name;
        if (!is_regular_file_itself(path)) continue;
        auto text = read_sign_in_file(path);
        if (!text || !unicode::valid_utf8(*text)) continue;
        if (text->find(client_id) != std::string::npos) {
            chosen.emplace_back(name);
            continue;
        }
        if (name != "credentials.json") continue;
        auto token_text = read_sign_in_file(folder / "token.json");
        if (!token_text || token_text->find(client_id) == std::string::npos) continue;
        auto mine = refresh_token_in(*token_text);
        auto theirs = refresh_token_in(*text);
        if (mine && theirs && !mine->empty() && *mine == *theirs) chosen.emplace_back(name);
    }
    return chosen;
}

Result<int> google_disconnect(shell::App& app) {
    auto folder = gmail_mcp_dir();
    if (!folder) return fail(NO_HOME);
    const auto chosen = own_sign_in_files(*folder, oauth_util::providers(app).google_client_id);
    int count = 0;
    for (const auto& name : chosen) {
        const auto path = *folder / name;
        if (::unlink(path.c_str()) == 0) {
            ++count;
        } else if (errno != ENOENT) {
            return fail(fmt::format("Couldn't delete {}: {}", lossy_path(path), std::strerror(errno)));
        }
    }
    struct stat meta {};
    if (::lstat(folder->c_str(), &meta) == 0 && S_ISDIR(meta.st_mode)) ::rmdir(folder->c_str());  // only when empty
    std::vector<std::string> ads_entries;
    for (const char* variable : ADS_SIGN_IN_VARIABLES) ads_entries.push_back(TRY(mcp::server_secret_entry(ADS_SERVER, variable)));
    TRY_VOID(keystore::remove_entries(ads_entries));
    log::info(LOG, "[google_oauth] disconnected: removed {} token file(s)", count);
    return count;
}

Result<std::string> write_google_credentials(shell::App& app) {
    const oauth_util::Providers clients = oauth_util::providers(app);
    const std::filesystem::path& data = app.paths().data_dir;
    if (data.empty()) return fail("The application data folder could not be found.");
    const auto folder = data / "google";
    TRY_VOID(fd::ensure_private_dir(folder));
    nlohmann::json keys = installed_credentials(clients, MIGRATED_REDIRECT_URI);
    const auto path = folder / "credentials.json";
    TRY_VOID(write_private_file(path, keys.dump(2)));
    return lossy_path(path);
}

}  // namespace qir::google_oauth
