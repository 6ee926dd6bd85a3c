#pragma once
// Text and file helpers shared by the skill-pack sources (not part of the module's surface).
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::skills::text {

// The Unicode Alphabetic property, or a number (general categories Nd, Nl and No).
bool is_alphanumeric(char32_t cp);

// The full Unicode upper-case mapping of the root locale (one character may become several:
// "ß" becomes "SS"), beside unicode::to_lower. Malformed bytes become U+FFFD first.
std::string to_upper(std::string_view text);

// The pieces of the text between White_Space characters, empty ones skipped.
std::vector<std::string_view> words(std::string_view text);

// The largest pack file read; a pack's own limits keep its files far smaller.
inline constexpr std::size_t MAX_FILE_BYTES = 8 * 1024 * 1024;

// The whole file as UTF-8 text; a failure is the system's error text. Only a regular file of
// at most MAX_FILE_BYTES is read: anything else (a FIFO, a device, a folder) fails at once.
// A relative path is opened from the folder descriptor `folder` when one is given.
Result<std::string> read_file(const std::filesystem::path& path, int folder = AT_FDCWD);
// The same, without the check of its UTF-8, for a file read only by the strict record reader
// (parse_manifest and its kin): it checks each text's UTF-8 as it reads it and refuses every
// other byte outside ASCII, so a file it accepts is valid UTF-8 throughout.
Result<std::string> read_record_file(const std::filesystem::path& path, int folder = AT_FDCWD);
// Written in place: created 0600 or truncated, then the whole text.
Result<void> write_file(const std::filesystem::path& path, std::string_view text);
// Written whole to a sibling file in the same folder, then renamed over the target, so a
// reader sees the old text or the new one and a failed write leaves the old text. The folder
// is not created.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);
// True for the name of such a sibling ("manifest.json.tmp-0a1b2c3d4e5f").
bool is_replace_temporary(std::string_view name);
// Created only when nothing (not even a dangling link) is at the path, and never through a
// final link; false in `created` when something was already there.
Result<void> create_new_file(const std::filesystem::path& path, std::string_view text, bool& created);

// A JSON text of any kind read with the strict reader's rules (line and column in failures,
// nesting limit, a repeated key keeping its last value), as a generic value.
Result<nlohmann::json> read_json_value(std::string_view text);

}  // namespace qir::skills::text
