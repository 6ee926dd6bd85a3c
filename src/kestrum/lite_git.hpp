#pragma once
// The git layer's view of paths: the one text form in which folders appear in messages,
// records and keys.
#include <filesystem>
#include <string>

namespace qir::lite_git {

// The path as text: bytes that are not UTF-8 become U+FFFD, and a verbatim prefix "\\?\"
// is dropped. Never fails.
std::string display_path(const std::filesystem::path& path);

}  // namespace qir::lite_git
