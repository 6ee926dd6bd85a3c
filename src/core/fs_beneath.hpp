#pragma once
// The walk to a path below a folder the caller trusts, by descriptor: each name is opened from
// its parent's descriptor without following a link, and a link met on the way is read and
// followed by the walk itself only when where it leads stays below the folder. A folder
// swapped for a link while the walk runs is met as a link, so nothing the walk opens or
// creates lies outside the folder, whatever changes under it meanwhile.
#include "core/fd.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qir::fs_beneath {

enum class FinalLink { Followed, Refused };

struct Options {
    // A link as the last name: followed like the others, or handed back as the name it is,
    // for the caller's own O_NOFOLLOW open to refuse.
    FinalLink final_link = FinalLink::Followed;
    // Missing folders on the way are made (with this mode before the file-creation mask).
    bool create_folders = false;
    mode_t folder_mode = 0777;
};

// Where the walk ended: the open folder that holds the last name, that name (empty when the
// path is the folder itself, whose descriptor `folder` then is), and the path below the
// trusted folder that the walk took once links were followed, "/" between names.
struct Walked {
    fd::Fd folder;
    std::string name;
    std::string beneath;
};

struct Failure {
    int error = 0;          // the system's errno; EXDEV for a path that leads outside
    bool creating = false;  // the failing call was the making of a missing folder
};

// `root` is a real folder path (no link in it). The last name need not exist. At most 40
// links are followed (ELOOP after that); ".." that would climb above the root is EXDEV.
std::expected<Walked, Failure> walk(const std::filesystem::path& root, std::string_view relative, Options options = {});

}  // namespace qir::fs_beneath
