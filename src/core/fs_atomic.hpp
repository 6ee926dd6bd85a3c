#pragma once
// Files that must never be left half-written: write a sibling temporary file, sync it,
// rename it over the target, then sync the folder.
#include "core/result.hpp"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace qir::fs_atomic {

// Creates missing parent folders. `mode` applies to a newly written file.
Result<void> write_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

}  // namespace qir::fs_atomic
