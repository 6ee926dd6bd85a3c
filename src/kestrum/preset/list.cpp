// The presets that the installed packs carry, as the Code view lists them for one repository:
// each with its reasons to fit (files, path patterns, npm and composer dependencies), where
// its CI template would go and the version the repository already has. Detection only gives
// reasons; it never ranks or hides a preset.
#include "kestrum/preset/list.hpp"

#include "core/unicode.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/preset/ledger.hpp"
#include "kestrum/preset/preset.hpp"
#include "kestrum/preset/reader.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/repo/workspace_reads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace qir::kestrum::preset {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr const char* NO_HOSTING_NOTE = "CI export needs git hosting github or gitlab in .torvan/project.yml (Set up my project).";

std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find('/');
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// `?` one byte, `*` any run, other bytes themselves; a mismatch after a `*` lets it take
// one more byte.
bool segment_matches(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string> dependency_reasons(const fs::path& repository, std::string_view file, const std::vector<std::string>& names,
                                            std::initializer_list<std::string_view> sections, std::string_view phrase) {
    std::vector<std::string> reasons;
    if (names.empty()) return reasons;
    auto document = read_repo_json(repository, file);
    if (!document || !document->is_object()) return reasons;
    for (const auto& name : names)
        for (std::string_view section : sections) {
            auto found = document->find(section);
            if (found != document->end() && found->is_object() && found->contains(name)) {
                reasons.push_back(fmt::format("{} {}", phrase, name));
                break;
            }
        }
    return reasons;
}

Ordered named_commands_json(const std::vector<NamedCommand>& commands) {
    Ordered out = Ordered::array();
    for (const auto& c : commands) out.push_back({{"name", c.name}, {"command", c.command}});
    return out;
}

Ordered optional_json(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view path) {
    auto p = segments(pattern);
    auto s = segments(path);
    const std::size_t P = p.size(), S = s.size();
    std::vector<char> m((P + 1) * (S + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> char& { return m[i * (S + 1) + j]; };
    at(P, S) = 1;
    for (std::size_t i = P; i-- > 0;)
        for (std::size_t j = S + 1; j-- > 0;) {
            if (p[i] == "**")
                at(i, j) = at(i + 1, j) || (j < S && at(i, j + 1));
            else
                at(i, j) = j < S && at(i + 1, j + 1) && segment_matches(p[i], s[j]);
        }
    return at(0, 0) != 0;
}

std::vector<std::string> walk_repository(const fs::path& repository) {
    struct Pending {
        fs::path folder;
        std::string prefix;
        std::size_t depth;
    };
    std::vector<std::string> collected;
    std::vector<Pending> stack{{repository, "", 0}};
    while (!stack.empty()) {
        Pending top = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(top.folder.c_str());
        if (!dir) continue;
        while (dirent* entry = ::readdir(dir)) {
            if (collected.size() >= WALK_MAX_PATHS) {
                ::closedir(dir);
                return collected;
            }
            std::string_view raw = entry->d_name;
            if (raw == "." || raw == "..") continue;
            std::string name = unicode::lossy_utf8(raw);
            std::string relative = top.prefix.empty() ? name : top.prefix + "/" + name;
            struct stat info {};
            if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(info.st_mode)) continue;
            collected.push_back(relative);
            std::size_t depth = top.depth + 1;
            if (S_ISDIR(info.st_mode) && depth <= WALK_MAX_DEPTH && name != ".git" && name != "vendor" && name != "node_modules")
                stack.push_back({top.folder / std::string(raw), relative, depth});
        }
        ::closedir(dir);
    }
    return collected;
}

std::optional<nlohmann::json> read_repo_json(const fs::path& repository, std::string_view relative) {
    auto text = repo::read_in_repo(repository, std::string(relative));
    if (!text || !*text) return std::nullopt;
    nlohmann::json value = nlohmann::json::parse(**text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string git_hosting(const fs::path& repository) {
    auto read = repo::read_repo_file(repository, ".torvan/project.yml");
    if (read.kind != repo::RepoRead::Kind::Content || !unicode::valid_utf8(read.text)) return "";
    auto document = yaml_subset::parse_yaml(read.text);
    if (!document) return "";
    using yaml_subset::YamlValue;
    const YamlValue* environment = document->get("environment");
    const YamlValue* git = environment ? environment->get("git") : nullptr;
    const YamlValue* hosting = git ? git->get("hosting") : nullptr;
    if (!hosting || hosting->kind != YamlValue::Kind::Str) return "";
    return hosting->text;
}

std::optional<std::pair<std::string, std::string>> ci_target(std::string_view hosting) {
    if (hosting == "github") return std::pair<std::string, std::string>{"GitHub Actions", ".github/workflows/qir-lite.yml"};
    if (hosting == "gitlab") return std::pair<std::string, std::string>{"GitLab CI", ".gitlab-ci.yml"};
    return std::nullopt;
}

PresetListEntry preset_list_entry(const fs::path& repository, const Record& record, std::string_view pack_id, std::string_view pack_name,
                                  const KestrumPreset& preset) {
    PresetListEntry entry;
    entry.pack_id = pack_id;
    entry.pack_name = pack_name;
    entry.id = preset.id;
    entry.name = preset.name;
    entry.version = preset.version;
    entry.description = preset.description;
    entry.ci_template = preset.ci_template;
    entry.has_rules = preset.rules.has_value();
    entry.file_count = preset.files.size();
    entry.commands = preset.project_yml.commands;
    entry.tests = preset.project_yml.tests;
    if (preset.ci) {
        entry.ci_hosts = {"github", "gitlab"};
        CiExport ci;
        ci.hosting = git_hosting(repository);
        if (auto target = ci_target(ci.hosting)) {
            ci.forge = target->first;
            ci.path = target->second;
        } else if (ci.hosting.empty()) {
            ci.note = NO_HOSTING_NOTE;
        } else {
            ci.note = fmt::format("Git hosting is {}: QIR exports CI only for GitHub (Actions) and GitLab (CI).", ci.hosting);
        }
        entry.ci_export = std::move(ci);
    }
    for (const auto& file : preset.detect.files) {
        auto found = repo::resolve_in_repo(repository, file);
        if (found && *found) entry.detected.push_back(fmt::format("file {}", file));
    }
    if (!preset.detect.patterns.empty()) {
        auto paths = walk_repository(repository);
        for (const auto& pattern : preset.detect.patterns) {
            auto hit = std::ranges::find_if(paths, [&](const std::string& path) { return pattern_matches(pattern, path); });
            if (hit != paths.end()) entry.detected.push_back(fmt::format("{} matches {}", pattern, *hit));
        }
    }
    for (auto& reason : dependency_reasons(repository, "package.json", preset.detect.package_json_deps,
                                           {"dependencies", "devDependencies", "peerDependencies", "optionalDependencies"}, "package.json depends on"))
        entry.detected.push_back(std::move(reason));
    for (auto& reason : dependency_reasons(repository, "composer.json", preset.detect.composer_packages, {"require", "require-dev"},
                                           "composer.json requires"))
        entry.detected.push_back(std::move(reason));
    if (auto applied = record.presets.find(fmt::format("{}/{}", pack_id, preset.id)); applied != record.presets.end())
        entry.applied_version = applied->second.version;
    return entry;
}

Result<std::vector<PresetListEntry>> list_presets(std::string_view workspace, const std::vector<std::string>& roots, const fs::path& packs_root) {
    auto folder = repo::resolve_workspace(workspace, roots);
    if (!folder) return fail(folder.error().message);
    Record record = read_record(*folder).value_or(Record{});
    std::vector<std::pair<std::string, PackPreset>> loaded;
    if (DIR* dir = ::opendir(packs_root.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = unicode::lossy_utf8(entry->d_name);
            if (name.empty() || name.starts_with('.') || name.size() > 64 || !is_pack_id(name)) continue;
            auto preset = load_pack_preset(packs_root, name);
            if (preset) loaded.emplace_back(name, std::move(*preset));
        }
        ::closedir(dir);
    }
    std::ranges::sort(loaded, [](const auto& a, const auto& b) {
        if (a.second.preset.name != b.second.preset.name) return a.second.preset.name < b.second.preset.name;
        return a.first < b.first;
    });
    std::vector<PresetListEntry> entries;
    for (const auto& [pack_id, pack] : loaded) entries.push_back(preset_list_entry(*folder, record, pack_id, pack.pack_name, pack.preset));
    return entries;
}

Ordered list_entry_json(const PresetListEntry& e) {
    Ordered out;
    out["pack_id"] = e.pack_id;
    out["pack_name"] = e.pack_name;
    out["id"] = e.id;
    out["name"] = e.name;
    out["version"] = e.version;
    out["description"] = e.description;
    out["ci_template"] = optional_json(e.ci_template);
    out["ci_hosts"] = e.ci_hosts;
    if (e.ci_export) {
        Ordered ci;
        ci["hosting"] = e.ci_export->hosting;
        ci["path"] = optional_json(e.ci_export->path);
        ci["forge"] = optional_json(e.ci_export->forge);
        ci["note"] = optional_json(e.ci_export->note);
        out["ci_export"] = std::move(ci);
    } else {
        out["ci_export"] = nullptr;
    }
    out["has_rules"] = e.has_rules;
    out["file_count"] = e.file_count;
    out["commands"] = named_commands_json(e.commands);
    out["tests"] = named_commands_json(e.tests);
    out["detected"] = e.detected;
    out["applied_version"] = optional_json(e.applied_version);
    return out;
}

}  // namespace qir::kestrum::preset
