#pragma once
// The way into a user's repository. A repository is not trusted: any folder or file in it may
// be a link to elsewhere on the disk, a named pipe, a device or a huge file. The readers here
// never follow a link at any level below the root (not even one swapped in while they read),
// read only regular files up to 2 MiB, and name the path in every refusal. They block; callers
// run them on the runtime's blocking pool.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace qir::kestrum::repo {

inline constexpr std::size_t REPO_FILE_LIMIT = 2097152;

// What a read found: the file's bytes, nothing at the path (a segment does not exist), or a
// failure sentence that names the path.
struct RepoRead {
    enum class Kind { Content, Absent, Failure };
    Kind kind = Kind::Absent;
    std::string text;  // the content, or the failure sentence

    bool operator==(const RepoRead&) const = default;
};

// Reads `relative` ("/" between segments) below `root`. The root itself is trusted; every
// segment below it is opened from its parent's descriptor without following a link.
RepoRead read_repo_file(const std::filesystem::path& root, std::string_view relative);
// The content when it was read and is UTF-8; nothing otherwise (the reason is dropped).
std::optional<std::string> read_repo_text(const std::filesystem::path& root, std::string_view relative);
// The whole text as one JSON document; nothing when absent, unreadable or not JSON.
std::optional<nlohmann::json> read_repo_json(const std::filesystem::path& root, std::string_view relative);
// True when every segment's status can be taken, none is a link, and the last one exists
// (file or folder). Statuses only; nothing is opened.
bool exists_without_symlink(const std::filesystem::path& root, std::string_view relative);
// The status of the path itself (a final link is not followed), or the system's error text.
Result<struct ::stat> link_metadata(const std::filesystem::path& path);

}  // namespace qir::kestrum::repo
