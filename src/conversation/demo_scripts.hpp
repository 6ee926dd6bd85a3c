#pragma once
// Demo scripts: Markdown files in "QIR Demos" in the user's Documents folder that the
// interface's demo player runs beat by beat. A script is named by its id, the file name
// without ".md"; only plain ids are accepted, and a script is read only from inside that folder.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::demo_scripts {

inline constexpr std::string_view FOLDER_NAME = "QIR Demos";
inline constexpr std::string_view SEED_FILE = "welcome.md";
// Far above any script a person writes; a larger file in the folder is not read.
inline constexpr std::size_t SCRIPT_LIMIT = 4 * 1024 * 1024;

// The user's Documents folder: $XDG_DOCUMENTS_DIR, else the entry of user-dirs.dirs, else
// ~/Documents.
std::filesystem::path documents_dir();
// The demo folder; created, with one example script, when it does not exist.
Result<std::filesystem::path> ensure_dir();

// A file name stem of letters, digits, ".", "_" and "-", not beginning with "." (so never
// "." or ".."), at most 128 characters.
bool is_plain_id(std::string_view id);

struct Script {
    std::string id;
    std::string title;  // the first "# " heading outside comments, else the id
};
// The scripts of the folder, by id.
Result<std::vector<Script>> list();
// The text of one script.
Result<std::string> read(std::string_view id);

// Front-end commands.
Result<nlohmann::json> demo_scripts_dir(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> list_demo_scripts(shell::App& app, const shell::Args& args);
Result<nlohmann::json> read_demo_script(shell::App& app, const shell::Args& args);

}  // namespace qir::demo_scripts
