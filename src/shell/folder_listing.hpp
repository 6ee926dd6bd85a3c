#pragma once
// The folders and files of the user's own home, listed for the page's path picker (a page
// in an ordinary browser has no way to learn a path on this machine). Only folders inside
// the home folder are listed, a path reached through a link is refused, and links that lead
// out of the folder being listed are left out of its entries.
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell::folder_listing {

struct Entry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;  // files only
};

struct Listing {
    std::filesystem::path path;                  // the folder listed, as the page should send it back
    std::optional<std::filesystem::path> parent;  // none at the home folder itself
    std::vector<Entry> entries;                  // folders first, then files, each by name
};

// Lists `path` (the home folder when none). `home` is the user's home folder.
Result<Listing> list(const std::filesystem::path& home, const std::optional<std::string>& path);

}  // namespace qir::shell::folder_listing
