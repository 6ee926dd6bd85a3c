#include "conversation/demo_scripts.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/util.hpp"
#include "shell/ipc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace qir::demo_scripts {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_FOLDER = "The demo scripts folder could not be created: {}";
constexpr const char* NOT_AN_ID = "\"{}\" is not a demo script name: use letters, digits, '.', '_' and '-' only.";
constexpr const char* NOT_FOUND = "There is no demo script \"{}\" in {}.";
constexpr const char* UNREADABLE = "The demo script \"{}\" could not be read: {}";
constexpr std::string_view EXTENSION = ".md";
constexpr std::size_t MAX_ID_CHARS = 128;

constexpr std::string_view SEED_SCRIPT = R"(<!--
  A demo script: the first "# " line is its title, "## " lines start sections, and each
  other line is "key: value" with the keys engine, requires, hold, note, say, goto and pause.
  Run it in the chat with /demo welcome; edit or add scripts in this folder at any time.
-->
# A first look at QIR

## Hello
note: QIR answers questions about your business and works on your computer.
say: What can you help me with today?
pause: 2

## Memory
note: QIR remembers what you ask it to keep.
say: Remember that our weekly review is on Monday mornings.
)";

// The home folder, or the root when none is known (the documents folder is then looked for there).
fs::path home_or_root() { return util::home_dir().value_or("/"); }

// XDG_DOCUMENTS_DIR from user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<fs::path> configured_documents_dir() {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') config = xdg;
    else config = home_or_root() / ".config";
    // The user's own settings, often a link kept by a dotfiles tool: followed, within a limit.
    constexpr std::size_t USER_DIRS_LIMIT = 64 * 1024;
    auto text = file_read::read_all(config / "user-dirs.dirs", USER_DIRS_LIMIT, {.final_link = file_read::FinalLink::Followed});
    if (!text) return std::nullopt;
    constexpr std::string_view KEY = "XDG_DOCUMENTS_DIR=\"";
    std::string_view rest(*text);
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t end = rest.find('\n', start);
        std::string_view line = util::trim_ascii(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? rest.size() : end + 1;
        if (!line.starts_with(KEY) || !line.ends_with('"')) continue;
        std::string_view value = line.substr(KEY.size(), line.size() - KEY.size() - 1);
        if (value.starts_with("$HOME/") && value.size() > 6) return home_or_root() / std::string(value.substr(6));
        if (value.starts_with('/')) return fs::path(std::string(value));
    }
    return std::nullopt;
}

// The first "# " heading once HTML comments are removed, as the demo player reads it.
std::string title_of(std::string_view text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size();) {
        auto open = text.find("<!--", at);
        if (open == std::string_view::npos) {
            plain.append(text.substr(at));
            break;
        }
        plain.append(text.substr(at, open - at));
        auto close = text.find("-->", open + 4);
        if (close == std::string_view::npos) break;
        at = close + 3;
    }
    std::string_view rest(plain);
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t end = rest.find('\n', start);
        std::string_view line = util::trim_ascii(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? rest.size() : end + 1;
        if (line.starts_with("# ")) return std::string(util::trim_ascii(line.substr(2)));
    }
    return {};
}

// The script file of an id when it is a regular file that really lies in the folder (a link
// that leads elsewhere is not a script of this folder).
std::optional<fs::path> script_file(const fs::path& folder, std::string_view id) {
    std::error_code ec;
    fs::path file = folder / (std::string(id) + std::string(EXTENSION));
    fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    fs::path real_folder = fs::canonical(folder, ec);
    if (ec || real.parent_path() != real_folder) return std::nullopt;
    return real;
}

}  // namespace

fs::path documents_dir() {
    if (const char* xdg = std::getenv("XDG_DOCUMENTS_DIR"); xdg && *xdg == '/') return fs::path(xdg);
    if (auto configured = configured_documents_dir()) return *configured;
    return home_or_root() / "Documents";
}

Result<fs::path> ensure_dir() {
    fs::path folder = documents_dir() / std::string(FOLDER_NAME);
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return folder;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format(NO_FOLDER, ec.message()));
    if (auto seeded = fs_atomic::write_file(folder / std::string(SEED_FILE), SEED_SCRIPT, 0644); !seeded)
        return fail(fmt::format(NO_FOLDER, seeded.error()));
    return folder;
}

bool is_plain_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_ID_CHARS || id.front() == '.') return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

Result<std::vector<Script>> list() {
    fs::path folder = TRY(ensure_dir());
    std::vector<Script> scripts;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.ends_with(EXTENSION)) continue;
        std::string id = name.substr(0, name.size() - EXTENSION.size());
        if (!is_plain_id(id)) continue;
        auto file = script_file(folder, id);
        if (!file) continue;
        // The folder is the user's, open to whatever they or a program put there.
        auto text = file_read::read_all(*file, SCRIPT_LIMIT, {.final_link = file_read::FinalLink::Followed});
        if (!text) continue;
        std::string title = title_of(*text);
        scripts.push_back(Script{id, title.empty() ? id : title});
    }
    std::ranges::sort(scripts, {}, &Script::id);
    return scripts;
}

Result<std::string> read(std::string_view id) {
    if (!is_plain_id(id)) return fail(fmt::format(NOT_AN_ID, id));
    fs::path folder = TRY(ensure_dir());
    auto file = script_file(folder, id);
    if (!file) return fail(fmt::format(NOT_FOUND, id, folder.string()));
    auto text = file_read::read_all_detailed(*file, SCRIPT_LIMIT, {.final_link = file_read::FinalLink::Followed});
    if (!text) return fail(fmt::format(UNREADABLE, id, text.error().reason));
    return std::move(*text);
}

Result<nlohmann::json> demo_scripts_dir(shell::App&, const shell::Args&) {
    fs::path folder = TRY(ensure_dir());
    return folder.string();
}

Result<nlohmann::ordered_json> list_demo_scripts(shell::App&, const shell::Args&) {
    auto scripts = TRY(list());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Script& script : scripts) {
        nlohmann::ordered_json entry;
        entry["id"] = script.id;
        entry["title"] = script.title;
        out.push_back(std::move(entry));
    }
    return out;
}

Result<nlohmann::json> read_demo_script(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    return TRY(read(id));
}

}  // namespace qir::demo_scripts
