#pragma once
// What the guards of a run compare: the fingerprints of the paths only QIR writes, and the
// stamps and git state of the owner's main folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::lite {

// Relative path ("/" between segments) to the SHA-256 of a file, "symlink:{target}", or the
// kind of an entry that is never read ("fifo", "socket", "device").
using FileFingerprints = std::map<std::string, std::string>;

// One entry of the main folder as its own status gives it; folders only by their presence.
struct FileStamp {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::uint64_t size = 0;
    std::uint8_t kind = 0;  // 0 file or other, 1 folder, 2 symbolic link
    bool operator==(const FileStamp&) const = default;
};
using MainFolderSnapshot = std::map<std::string, FileStamp>;

// The default branch's commit, HEAD's commit and HEAD's branch of the main folder.
struct MainGitState {
    std::optional<std::string> default_commit = {};
    std::optional<std::string> head_commit = {};
    std::optional<std::string> head_branch = {};
    bool operator==(const MainGitState&) const = default;
};

FileFingerprints fingerprint_paths(const std::filesystem::path& worktree, const std::vector<std::string>& relative);
// At most 10 keys, sorted, that only one map holds or whose fingerprints differ.
std::vector<std::string> changed_paths(const FileFingerprints& before, const FileFingerprints& after);
MainFolderSnapshot main_folder_snapshot(const std::filesystem::path& folder);
MainGitState main_git_state(const std::filesystem::path& folder, std::string_view default_branch);
// The keys whose stamps differ: vanished or changed ones first, then new ones; at most 10.
std::vector<std::string> snapshot_differences(const MainFolderSnapshot& before, const MainFolderSnapshot& after);

}  // namespace qir::kestrum::lite
