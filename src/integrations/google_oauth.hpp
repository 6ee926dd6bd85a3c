#pragma once
// The Google connector's files in the home folder's ".gmail-mcp": the client configuration
// and the tokens in the layout the Gmail connector server reads. They hold credentials, so
// they are written for the user alone: files 0600, the folder 0700.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::google_oauth {

// Requested by every sign-in, in this order.
inline constexpr std::array<std::string_view, 6> BASE_SCOPES = {
    "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/calendar",
    "https://www.googleapis.com/auth/drive",        "https://mail.google.com/",
    "openid",                                       "email",
};

// The optional capabilities, in the order the interface lists them.
struct Capability {
    std::string_view key;
    std::string_view scope;
    std::string_view label;
};
inline constexpr std::array<Capability, 6> CAPABILITIES = {{
    {"search_console", "https://www.googleapis.com/auth/webmasters.readonly", "Search Console"},
    {"search_console_manage", "https://www.googleapis.com/auth/webmasters", "Search Console — submit sitemaps"},
    {"analytics", "https://www.googleapis.com/auth/analytics.readonly", "Google Analytics"},
    {"tag_manager", "https://www.googleapis.com/auth/tagmanager.readonly", "Tag Manager"},
    {"business_profile", "https://www.googleapis.com/auth/business.manage", "Business Profile"},
    {"ads", "https://www.googleapis.com/auth/adwords", "Google Ads"},
}};

// The MCP server whose credentials a sign-in with "ads" stores in the vault.
inline constexpr std::string_view ADS_SERVER = "google-ads";

// The base scopes, then each known requested capability's scope once, joined with spaces.
// An unknown key is logged and skipped.
std::string scope_text(const std::vector<std::string>& capabilities);

// The whole sign-in: the browser, the redirect, the code exchange, the three files. The reply
// {success, creds_path, token_path, message, client_id} carries no secret.
Result<nlohmann::ordered_json> google_oauth_connect(shell::App& app, const std::vector<std::string>& capabilities);

// Whether the saved sign-in still refreshes: {state, detail}.
nlohmann::ordered_json google_auth_health(shell::App& app);
// [{key, label, granted}] for each capability, against the saved scopes.
nlohmann::ordered_json google_capabilities();
// The services the saved scopes cover ("Gmail", "Calendar", "Drive & Docs", then labels).
std::vector<std::string> google_granted_services();
// Removes this application's sign-in files (never a link, never another program's file),
// the folder when it is left empty, and the Google Ads refresh token; the number of files.
Result<int> google_disconnect(shell::App& app);

// Writes the desktop client's configuration as "credentials.json" in the folder "google" of
// the data folder (for a Google server that reads a client file); answers its path.
Result<std::string> write_google_credentials(shell::App& app);

// Of "token.json", "credentials.json", "gcp-oauth.keys.json", in this order, those of this
// application's sign-in with `client_id`.
std::vector<std::string> own_sign_in_files(const std::filesystem::path& folder, std::string_view client_id);
// The text `refresh_token` of a JSON object's text; none otherwise.
std::optional<std::string> refresh_token_in(std::string_view json_text);

// Writes `bytes` privately (0600, a temporary file renamed into place) and narrows the mode
// again; a failure to narrow only queues a notice.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);
// 0700 for a folder, 0600 for a file: "Couldn't restrict {path} to your user: {error}".
Result<void> restrict_to_user(const std::filesystem::path& path, bool is_folder);

// "<home>/.gmail-mcp", or nothing when the home folder cannot be found. Not created here.
std::optional<std::filesystem::path> gmail_mcp_dir();

// Writes "gcp-oauth.keys.json" (the client configuration as given) and then
// "credentials.json" ({access_token, expiry_date 1, refresh_token, scope, token_type
// "Bearer"}), both pretty-printed with sorted keys. Each file is replaced atomically and is
// private from its creation; a link at a file's name is replaced, never followed. Stops at
// the first failure and returns its text.
Result<void> write_gmail_mcp_files(const std::filesystem::path& folder, const nlohmann::json& keys,
                                   std::string_view access_token, std::string_view refresh_token,
                                   std::string_view scope);

// Makes the folder 0700 and every regular file directly in it 0600, never following a
// symbolic link (a linked folder is left alone). Runs on its own thread at start-up and
// reports only through the log.
void restrict_gmail_dir(const std::filesystem::path& folder);

// Brings a sign-in that the connector's own flow left in "token.json" into the layout above:
// when there is no "gcp-oauth.keys.json" yet, or an older build stored the client
// configuration as "credentials.json", both files are written from the token's access and
// refresh tokens, scopes and client (this build's client when the token names none).
// Reports only through the log.
void migrate_gmail_files(const std::filesystem::path& folder);

// The start-up chore: migrate_gmail_files on the home folder's ".gmail-mcp", then
// restrict_gmail_dir on a thread of its own that nobody waits for.
void prepare_gmail_files();

}  // namespace qir::google_oauth
