#pragma once
// The per-user folder for short-lived files that the application hands to other programs
// (attachments for command-line engines, screen captures). The shared system temporary
// folder is never used for them: anyone on the machine can plant a name or a link there.
#include "core/result.hpp"

#include <filesystem>
#include <string_view>

namespace qir::shell {

inline constexpr std::string_view PRIVATE_TEMP_NAME = "qir-desktop";

// $XDG_RUNTIME_DIR/qir-desktop when the runtime folder is usable (an absolute path to a
// folder of this user that nobody else may enter), else "tmp" in the data folder. The
// folder is created 0700; an existing one must be a real folder (not a link) owned by this
// user, and its mode is narrowed to 0700. Fails when no such folder can be had.
Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& data_dir);

// The same check and creation for one given folder; missing parents are created as usual.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace qir::shell
