#pragma once
// Where the files shipped with the application are: installed beside the program, or in the
// source tree of a development build.
#include <filesystem>
#include <optional>

namespace qir::shell {

// The source tree this program was built from, when the build recorded it (development
// builds); shipped files are found there before they are installed.
std::optional<std::filesystem::path> dev_source_dir();
// The folder of files shipped with the application: "<executable's folder>/../resources"
// when that exists (an installed copy), else the "resources" folder of the source tree.
std::optional<std::filesystem::path> resource_dir();

}  // namespace qir::shell
