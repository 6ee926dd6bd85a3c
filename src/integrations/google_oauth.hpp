#pragma once
// The Google connector's files in the home folder's ".gmail-mcp": the client configuration
// and the tokens in the layout the Gmail connector server reads. They hold credentials, so
// they are written for the user alone: files 0600, the folder 0700.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace qir::google_oauth {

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
