#pragma once
// The debug bundle and the bug report: what a user can attach to a report of a problem.
// The bundle is a zip archive in the data folder's "diagnostics" folder with the scrubbed
// diagnostics document, the tail of the application log and a read-me; the bug report is a
// fixed Markdown form filled from what the user typed and from the environment. Nothing
// is sent anywhere.
//
// The bundle promises that it holds no keys or tokens: besides the key-based scrubbing of
// the document, its text passes the known token forms, the key, password and environment
// redaction rules, and a mask of every value the secret vault holds right now.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}

namespace qir::diagnostics {

inline constexpr std::string_view BUNDLE_FOLDER = "diagnostics";
inline constexpr std::size_t LOG_TAIL_LINES = 800;
// Vault values shorter than this (once trimmed) are not masked: they would mask ordinary words.
inline constexpr std::size_t MIN_MASKED_SECRET_BYTES = 8;
inline constexpr std::string_view SECRET_MASK = "***";

inline constexpr std::string_view README_TEXT =
    "QIR Debug Bundle\n"
    "\n"
    "This bundle is REDACTED \u2014 it contains no API keys, OAuth tokens, client\n"
    "secrets, passwords, or token-file contents (presence/health only). Send it with a\n"
    "bug report. diagnostics.json holds every area; recent-app.log is the tail of the app log.\n";

// Stands in for the log tail when the vault cannot be read to mask its values.
inline constexpr std::string_view LOG_LEFT_OUT =
    "(The log tail was left out: the secret vault could not be read, so its values could not be masked.)";

// The last LOG_TAIL_LINES lines of the newest "*.log" file in `log_dir`, joined by line
// feeds; empty when there is none or it cannot be read as UTF-8. Not masked.
std::string log_tail(const std::filesystem::path& log_dir);

// `text` with known token forms, keys, passwords and environment assignments redacted, as
// every line the interface asks to log is written.
std::string redact_patterns(std::string_view text);
// The same, and every current vault value masked; fails when the vault cannot be read.
Result<std::string> mask_secrets(std::string_view text);

// Writes a bundle and records the "export_bundle" event; the archive's path.
Result<std::filesystem::path> export_bundle(shell::App& app);

// The filled Markdown form; `input` members that are missing or not texts count as empty.
std::string bug_report(shell::App& app, const nlohmann::json& input);

// Command bodies (inline).
Result<nlohmann::json> diagnostics_export_bundle(shell::App& app, const shell::Args& args);
Result<nlohmann::json> diagnostics_bug_report(shell::App& app, const shell::Args& args);

}  // namespace qir::diagnostics
