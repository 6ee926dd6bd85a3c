#pragma once
// Files that must never be left half-written: write a sibling temporary file, sync it,
// rename it over the target, then sync the folder.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace qir::fs_atomic {

// Creates missing parent folders. `mode` applies to a newly written file. On failure errno
// is what the failing call left, for callers that report the system's own text.
Result<void> write_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// The same for the file `name` in an open folder, which may be an O_PATH descriptor: the
// temporary file is made in that folder and renamed over `name` there, so a link swapped in
// for the folder's path meanwhile changes nothing. Missing folders are not made.
Result<void> write_file_at(int folder, const std::string& name, std::string_view bytes, mode_t mode = 0600);

// The same with the bytes made while they are written: `produce` hands them to `put` piece by
// piece and answers false when it cannot make them (the write then fails with "the bytes to
// write could not be made", leaving the target as it was). The pieces are sent on to the
// disk as they come, so the sync at the end has little left to wait for.
using Put = std::function<bool(std::string_view piece)>;
Result<void> write_file_from(const std::filesystem::path& target, const std::function<bool(const Put& put)>& produce, mode_t mode = 0600);

// A file written where a command was told to put it (an export): only at a full path, and only
// as a new file or over one that is a regular file now, never over a link, a FIFO, a device
// or a folder; then written as write_file writes it. The failure is a sentence that names the
// path: "\"/x/y\" is a link; choose the file itself."
Result<void> write_export(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// Removes the temporary files that writes into `folder` left behind when the process was
// killed before their rename (".settings.json.tmp-Ab12Cd"): files only, links as links,
// nothing below the folder. Only for a folder no write may be using at the moment. The
// number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// "settings.json" -> "settings.unreadable-20261217T081500Z.json": the name under which a file
// that cannot be read is set aside, instead of being overwritten, at the given time.
std::filesystem::path unreadable_name(const std::filesystem::path& path, std::chrono::system_clock::time_point at);

}  // namespace qir::fs_atomic
