#pragma once
// Small helpers used across the program.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qir::util {

// SHA-256 as 64 lowercase hexadecimal characters: the form of every stored fingerprint and chain hash.
std::string sha256_hex(std::string_view bytes);
// `bytes` random bytes from the system's secure generator, as lowercase hexadecimal.
std::string random_hex(std::size_t bytes);
// Equal length and equal bytes, every byte compared whatever the first difference: the
// comparison of a secret that a peer presents takes as long for a near miss as for a stranger.
bool same_secret(std::string_view a, std::string_view b);
// A random UUID version 4 in its hyphenated form.
std::string uuid_v4();
// Whether something is at `path` (a link counts by its target); false also when it cannot be told.
bool path_exists(const std::filesystem::path& path);
// Whether anything is at `path` itself: a link counts as it stands, a dangling one included;
// false also when it cannot be told.
bool exists_no_follow(const std::filesystem::path& path);
// The user's home folder: $HOME when it names an absolute path, else the one the user database
// gives, else none (a relative or empty $HOME names no folder).
std::optional<std::filesystem::path> home_dir();
// Without ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab) at either end.
std::string_view trim_ascii(std::string_view text);
// The system's text for an errno value followed by its number: "No such file or directory (os error 2)".
std::string os_error_text(int error);

}  // namespace qir::util
