// Whether a folder may be set up: its own project file, and where it stands in git.
#include "kestrum/setup/checks.hpp"

#include "core/unicode.hpp"
#include "core/util.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_reader.hpp"

#include <fmt/core.h>

#include <sys/stat.h>

namespace qir::kestrum::setup {
namespace {

namespace fs = std::filesystem;

constexpr const char* NOT_UTF8 = "{} is not UTF-8 text";
constexpr const char* NOT_A_MAPPING = "project.yml is not a YAML mapping; fix it by hand first.";
constexpr const char* PROFILE_FULL = "This project uses the full Torvan Kestrum (`profile: full`). Kestrum Lite set-up is for client projects.";
constexpr const char* STACK_OR_GITLAB =
    "This project uses the full Torvan Kestrum (its project.yml has `stack:` / `gitlab:`). Kestrum Lite set-up is for client projects.";
constexpr const char* UNKNOWN_PROFILE = "project.yml has a `profile:` QIR does not know; fix it by hand first.";
constexpr const char* LINKED_WORKTREE = "This folder is a linked git worktree or a submodule. Set up the main repository folder instead.";
constexpr const char* INSIDE_FULL = "This folder is inside {}, which uses the full Torvan Kestrum. Kestrum Lite set-up is for client projects.";
constexpr const char* INSIDE_HOME =
    "This folder has no git repository of its own (git would treat it as part of {}). Run `git init` in this folder first.";
constexpr const char* INSIDE_REPO = "This folder is inside the git repository {}. Set up that repository's root folder instead.";

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string_view strip_quotes(std::string_view value) {
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    return value;
}

bool is_null_word(std::string_view value) { return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL"; }

// Compared component by component: a trailing "/" names the same folder.
fs::path folder_form(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

repo::RepoRead read_project_file(const fs::path& root) {
    repo::RepoRead read = repo::read_repo_file(root, PROJECT_FILE);
    if (read.kind == repo::RepoRead::Kind::Content && !unicode::valid_utf8(read.text))
        return {.kind = repo::RepoRead::Kind::Failure, .text = fmt::format(NOT_UTF8, PROJECT_FILE)};
    return read;
}

std::vector<std::string> file_lines(std::string_view text) {
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) return lines;
        start = end + 1;
    }
}

bool is_blank_or_comment(std::string_view line) {
    std::string_view trimmed = unicode::trim_white_space(line);
    return trimmed.empty() || trimmed.front() == '#';
}

std::optional<TopLevelEntry> top_level_entry(std::string_view line, std::size_t indent) {
    std::size_t spaces = line.find_first_not_of(' ');
    if (spaces == std::string_view::npos) spaces = line.size();
    if (spaces != indent || is_blank_or_comment(line)) return std::nullopt;
    std::string_view rest = line.substr(indent);
    if (rest == "-" || rest.starts_with("- ")) return std::nullopt;
    std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view key = rest.substr(0, colon);
    for (char c : key)
        if (!is_key_char(c)) return std::nullopt;
    if (colon + 1 < rest.size() && rest[colon + 1] != ' ') return std::nullopt;
    std::string_view value = unicode::trim_white_space(rest.substr(colon + 1));
    if (value.empty() || value.front() == '#') return TopLevelEntry{std::string(key), {}};
    if (std::size_t comment = value.find(" #"); comment != std::string_view::npos) value = unicode::trim_white_space(value.substr(0, comment));
    return TopLevelEntry{std::string(key), std::string(value)};
}

bool names_full_kestrum(std::string_view text) {
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    std::vector<TopLevelEntry> entries;
    for (const std::string& line : file_lines(text))
        if (auto entry = top_level_entry(line, 0)) entries.push_back(std::move(*entry));
    for (const auto& entry : entries) {
        if (entry.key != "profile") continue;
        std::string_view profile = strip_quotes(entry.value);
        if (profile == "full") return true;
        if (!is_null_word(profile)) return false;
        break;
    }
    for (const auto& entry : entries)
        if (entry.key == "stack" || entry.key == "gitlab") return true;
    return false;
}

std::optional<std::string> check_profile(const yaml_subset::YamlValue& document) {
    using Kind = yaml_subset::YamlValue::Kind;
    if (document.kind != Kind::Map) return NOT_A_MAPPING;
    const yaml_subset::YamlValue* profile = document.get("profile");
    if (profile && profile->kind == Kind::Str) {
        if (profile->text == "lite") return std::nullopt;
        if (profile->text == "full") return PROFILE_FULL;
        return UNKNOWN_PROFILE;
    }
    if (profile && profile->kind != Kind::Null) return UNKNOWN_PROFILE;
    if (document.get("stack") || document.get("gitlab")) return STACK_OR_GITLAB;
    return std::nullopt;
}

std::optional<PlacementFinding> check_repo_placement(const fs::path& root) {
    if (auto own = repo::link_metadata(root / ".git")) {
        if (S_ISDIR(own->st_mode)) return std::nullopt;
        if (S_ISREG(own->st_mode)) return PlacementFinding{LINKED_WORKTREE, false};
    }
    const std::optional<fs::path> home = util::home_dir();
    for (fs::path ancestor = root.parent_path();; ancestor = ancestor.parent_path()) {
        if (repo::link_metadata(ancestor / ".git")) {
            const std::string shown = repo::display_path(ancestor);
            if (auto text = repo::read_repo_text(ancestor, PROJECT_FILE); text && names_full_kestrum(*text))
                return PlacementFinding{fmt::format(INSIDE_FULL, shown), true};
            if (home && !home->empty() && folder_form(ancestor) == folder_form(*home))
                return PlacementFinding{fmt::format(INSIDE_HOME, shown), false};
            return PlacementFinding{fmt::format(INSIDE_REPO, shown), false};
        }
        if (ancestor == ancestor.parent_path()) return std::nullopt;
    }
}

}  // namespace qir::kestrum::setup
