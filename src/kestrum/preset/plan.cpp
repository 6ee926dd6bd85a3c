// The plan of one preset against one repository: every file it would touch with its status,
// diff and fingerprints, condensed into one SHA-256 that ties an apply to the preview the
// user saw. The preview and both checks of an apply build it the same way.
#include "kestrum/preset/plan.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/preset/checks.hpp"
#include "kestrum/preset/ledger.hpp"
#include "kestrum/preset/list.hpp"
#include "kestrum/preset/merge.hpp"
#include "kestrum/preset/plan_item.hpp"
#include "kestrum/preset/preset.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "rt/runtime.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <dirent.h>

namespace qir::kestrum::preset {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view CONFLICT_REASON = "You have your own version of this file. It is left as it is unless you tick it.";
constexpr std::string_view CI_EXISTS_REASON =
    "You already have a CI file here. QIR never overwrites CI files; the diff shows what the template would change.";
constexpr std::string_view CI_NEW_REASON =
    "Exports the CI template for your git host. It runs there on every push with that project's CI settings, so read it first; "
    "written only if you tick it.";
constexpr std::string_view BUILD_TOOL_REASON = "This file decides what package managers or build tools run. It is written only if you tick it.";
constexpr std::string_view NOT_TEXT_NOTE = "\u2026 the existing file is not text; all of it would be replaced";

constexpr std::array<std::string_view, 23> BUILD_TOOL_FILES{
    "package.json", "composer.json", "makefile",   "dockerfile", "docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml",
    "justfile",     "build.rs",      "cargo.toml", "conftest.py", "setup.py",         "pyproject.toml",      "bunfig.toml", "mise.toml",
    ".mise.toml",   "taskfile.yml",  "taskfile.yaml", "rakefile", "gemfile",          "noxfile.py",          "tox.ini"};
constexpr std::array<std::string_view, 6> SCRIPT_SUFFIXES{".sh", ".ps1", ".bat", ".cmd", ".bash", ".zsh"};

std::string_view capitalised(PlanStatus status) {
    switch (status) {
        case PlanStatus::New: return "New";
        case PlanStatus::Same: return "Same";
        case PlanStatus::Update: return "Update";
        case PlanStatus::Conflict: return "Conflict";
        case PlanStatus::Merge: return "Merge";
        default: return "Blocked";
    }
}

bool is_build_tool_file(std::string_view path) {
    std::string name = text::ascii_lower(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    if (std::ranges::find(BUILD_TOOL_FILES, name) != BUILD_TOOL_FILES.end()) return true;
    return std::ranges::any_of(SCRIPT_SUFFIXES, [&](std::string_view suffix) { return name.ends_with(suffix); });
}

std::string fill_template(std::string_view content, const std::map<std::string, std::string, std::less<>>& values) {
    std::string out;
    std::size_t from = 0;
    for (const Placeholder& p : template_placeholders(content)) {
        out.append(content.substr(from, p.start - from));
        auto value = values.find(p.name);
        out.append(value != values.end() ? std::string_view(value->second) : content.substr(p.start, p.end - p.start));
        from = p.end;
    }
    out.append(content.substr(from));
    return out;
}

// The first folder on the way to `path` whose name differs from the wanted one only in ASCII
// letter case, as "/"-joined actual names; none when the walk finds none.
std::optional<std::string> letter_case_clash(const fs::path& repository, std::string_view path) {
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
        std::size_t at = path.find('/', from);
        if (at == std::string_view::npos) break;
        parts.emplace_back(path.substr(from, at - from));
        from = at + 1;
    }
    fs::path folder = repository;
    std::string walked;
    for (const std::string& wanted : parts) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return std::nullopt;
        std::optional<std::string> clash;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name != wanted && text::ascii_lower(name) == text::ascii_lower(wanted)) {
                clash = std::string(name);
                break;
            }
        }
        ::closedir(dir);
        if (clash) return walked.empty() ? *clash : walked + "/" + *clash;
        walked = walked.empty() ? wanted : walked + "/" + wanted;
        folder /= wanted;
    }
    return std::nullopt;
}

PlanItem file_item(const fs::path& repository, std::string path, std::string source, std::string content,
                   const std::optional<RecordEntry>& entry, const FileMap& device_files) {
    using repo::RepoRead;
    PlanItem item;
    item.path = std::move(path);
    item.source = std::move(source);
    item.content = std::move(content);
    item.new_sha256 = util::sha256_hex(item.content);
    auto read = repo::read_repo_file(repository, item.path);
    if (read.kind == RepoRead::Kind::Failure) {
        item.status = PlanStatus::Blocked;
        item.reason = read.text;
        return item;
    }
    if (read.kind == RepoRead::Kind::Absent) {
        item.status = PlanStatus::New;
        item.diff = repo::render_diff("", item.content);
        return item;
    }
    item.old_sha256 = util::sha256_hex(read.text);
    if (read.text == item.content) {
        item.status = PlanStatus::Same;
        return item;
    }
    auto owns = [&](const FileMap& files) {
        auto found = files.find(item.path);
        return found != files.end() && found->second == *item.old_sha256;
    };
    if (entry && owns(entry->files) && owns(device_files)) {
        item.status = PlanStatus::Update;
    } else {
        item.status = PlanStatus::Conflict;
        item.needs_consent = true;
        item.reason = std::string(CONFLICT_REASON);
    }
    if (!unicode::valid_utf8(read.text)) {
        item.diff.push_back({"skip", std::string(NOT_TEXT_NOTE)});
        for (auto& line : repo::render_diff("", item.content)) item.diff.push_back(std::move(line));
    } else {
        item.diff = repo::render_diff(read.text, item.content);
    }
    return item;
}

std::string fingerprint(std::string_view pack_id, const KestrumPreset& preset, const std::string& workspace, const std::vector<PlanItem>& items,
                        const std::optional<CommandsMerge>& merge) {
    std::string bytes;
    auto nul = [&](std::string_view text) {
        bytes.append(text);
        bytes.push_back('\0');
    };
    nul(pack_id);
    nul(preset.id);
    nul(preset.version);
    nul(workspace);
    for (const PlanItem& item : items) {
        nul(item.path);
        nul(capitalised(item.status));
        nul(item.old_sha256 ? std::string_view(*item.old_sha256) : std::string_view("-"));
        bytes.append(item.new_sha256);
        bytes.push_back('\n');
    }
    if (merge)
        for (const auto& [key, command] : merge->added) {
            bytes += "+";
            nul(key);
            bytes += command;
            bytes.push_back('\n');
        }
    return util::sha256_hex(bytes);
}

bool ticked_path(const std::vector<std::string>& ticked, std::string_view path) { return std::ranges::find(ticked, path) != ticked.end(); }

bool is_written(const PlanItem& item, const std::vector<std::string>& ticked) {
    bool writable = item.status == PlanStatus::New || item.status == PlanStatus::Update || item.status == PlanStatus::Conflict ||
                    item.status == PlanStatus::Merge;
    return writable && (!item.needs_consent || ticked_path(ticked, item.path));
}

Ordered optional_json(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

}  // namespace

std::string_view status_word(PlanStatus status) {
    switch (status) {
        case PlanStatus::New: return "new";
        case PlanStatus::Same: return "same";
        case PlanStatus::Update: return "update";
        case PlanStatus::Conflict: return "conflict";
        case PlanStatus::Merge: return "merge";
        default: return "blocked";
    }
}

Result<PresetPlan> build_plan(const fs::path& repository, std::string_view pack_id, std::string_view pack_name, const KestrumPreset& preset,
                              const FileMap& device_files) {
    TRY_VOID(validate_preset(preset));
    PresetPlan plan;
    plan.record = TRY(read_record(repository));
    plan.device_files = device_files;
    std::optional<RecordEntry> entry;
    if (auto found = plan.record.presets.find(fmt::format("{}/{}", pack_id, preset.id)); found != plan.record.presets.end()) entry = found->second;

    std::string project_name = repository.has_filename() ? unicode::lossy_utf8(repository.filename().string()) : std::string();
    if (project_name.empty()) project_name = "project";
    const std::map<std::string, std::string, std::less<>> values{
        {"project_name", project_name}, {"preset_id", preset.id}, {"preset_version", preset.version}};

    for (const PresetFile& file : preset.files)
        plan.items.push_back(file_item(repository, file.path, "file", file.templated ? fill_template(file.content, values) : file.content, entry,
                                       device_files));
    if (preset.rules)
        plan.items.push_back(file_item(repository, fmt::format(".torvan/rules/preset-{}.md", preset.id), "rules", *preset.rules, entry, device_files));
    if (preset.ci)
        if (auto target = ci_target(git_hosting(repository))) {
            const std::string& path = target->second;
            plan.items.push_back(file_item(repository, path, "ci", path == ".gitlab-ci.yml" ? preset.ci->gitlab : preset.ci->github, entry, device_files));
        }

    for (PlanItem& item : plan.items) {
        if (item.source == "ci") {
            if (auto clash = letter_case_clash(repository, item.path)) {
                item.status = PlanStatus::Blocked;
                item.needs_consent = false;
                item.reason = fmt::format("This project has the folder {} where your git host expects another letter case; QIR does not export CI into it.", *clash);
            } else if (item.status == PlanStatus::Update || item.status == PlanStatus::Conflict) {
                item.status = PlanStatus::Blocked;
                item.needs_consent = false;
                item.reason = std::string(CI_EXISTS_REASON);
            } else if (item.status == PlanStatus::New) {
                item.needs_consent = true;
                item.reason = std::string(CI_NEW_REASON);
            }
        } else if ((item.status == PlanStatus::New || item.status == PlanStatus::Update) && is_build_tool_file(item.path)) {
            item.needs_consent = true;
            item.reason = std::string(BUILD_TOOL_REASON);
        }
    }

    if (!preset.project_yml.commands.empty() || !preset.project_yml.tests.empty()) {
        auto [item, merge] = merge_project_yml(repository, preset, project_name);
        plan.items.push_back(std::move(item));
        plan.merge = std::move(merge);
    }

    plan.preset = preset_list_entry(repository, plan.record, pack_id, pack_name, preset);
    plan.workspace = repo::display_path(repository);
    plan.sha256 = fingerprint(pack_id, preset, plan.workspace, plan.items, plan.merge);
    PlanOutcome none = plan_outcome(plan, pack_id, preset, {});
    plan.nothing_to_do = none.writes.empty() && !none.record_text;
    return plan;
}

PlanOutcome plan_outcome(const PresetPlan& plan, std::string_view pack_id, const KestrumPreset& preset, const std::vector<std::string>& ticked) {
    PlanOutcome outcome;
    const std::string key = fmt::format("{}/{}", pack_id, preset.id);
    std::optional<RecordEntry> old;
    if (auto found = plan.record.presets.find(key); found != plan.record.presets.end()) old = found->second;
    RecordEntry entry{std::string(pack_id), preset.id, preset.version, preset.ci_template, "", {}, {}};
    bool project_yml_kept = false;
    for (const PlanItem& item : plan.items) {
        bool written = is_written(item, ticked);
        if (written) outcome.writes.push_back({item.path, item.content, item.old_sha256});
        if (item.source == "project_yml") {
            project_yml_kept = written || item.status == PlanStatus::Same;
            continue;
        }
        if (written) {
            entry.files[item.path] = item.new_sha256;
            outcome.device_map[item.path] = item.new_sha256;
        } else if (item.status == PlanStatus::Same) {
            entry.files[item.path] = item.new_sha256;
            if (auto held = plan.device_files.find(item.path); held != plan.device_files.end() && held->second == item.new_sha256)
                outcome.device_map[item.path] = item.new_sha256;
        } else if (item.source == "ci" && old) {
            if (auto kept = old->files.find(item.path); kept != old->files.end()) entry.files[item.path] = kept->second;
        }
    }
    if (plan.merge) {
        entry.commands = plan.merge->same;
        if (project_yml_kept)
            for (const auto& [k, command] : plan.merge->added) entry.commands.push_back(k);
        std::ranges::sort(entry.commands);
    }
    bool unchanged = old && old->pack_id == entry.pack_id && old->preset_id == entry.preset_id && old->version == entry.version &&
                     old->ci_template == entry.ci_template && old->files == entry.files && old->commands == entry.commands;
    if (!unchanged) {
        entry.applied_at = rt::now_text();
        Record record = plan.record;
        record.presets[key] = std::move(entry);
        outcome.record_text = record_text(record);
    }
    return outcome;
}

Ordered preview_json(const PresetPlan& plan) {
    Ordered files = Ordered::array();
    for (const PlanItem& item : plan.items) {
        Ordered diff = Ordered::array();
        for (const repo::DiffLine& line : item.diff) diff.push_back({{"kind", line.kind}, {"text", line.text}});
        Ordered f;
        f["path"] = item.path;
        f["source"] = item.source;
        f["status"] = status_word(item.status);
        f["reason"] = optional_json(item.reason);
        f["needs_consent"] = item.needs_consent;
        f["old_sha256"] = optional_json(item.old_sha256);
        f["new_sha256"] = item.new_sha256;
        f["bytes"] = item.content.size();
        f["diff"] = std::move(diff);
        files.push_back(std::move(f));
    }
    Ordered out;
    out["workspace"] = plan.workspace;
    out["preset"] = list_entry_json(plan.preset);
    out["files"] = std::move(files);
    if (plan.merge) {
        Ordered added = Ordered::array();
        for (const auto& [key, command] : plan.merge->added) added.push_back({{"key", key}, {"command", command}});
        Ordered skipped = Ordered::array();
        for (const auto& s : plan.merge->skipped) skipped.push_back({{"key", s.key}, {"existing", s.existing}, {"wanted", s.wanted}});
        out["project_yml"] = {{"added", std::move(added)}, {"same", plan.merge->same}, {"skipped", std::move(skipped)}};
    } else {
        out["project_yml"] = nullptr;
    }
    out["nothing_to_do"] = plan.nothing_to_do;
    out["sha256"] = plan.sha256;
    return out;
}

// ---- apply ----

Result<RecheckedPlan> recheck_plan(const fs::path& repository, std::string_view pack_id, std::string_view pack_name, const KestrumPreset& preset,
                                   const FileMap& device_files, std::string_view sha256, const std::vector<std::string>& ticked) {
    auto plan = build_plan(repository, pack_id, pack_name, preset, device_files);
    if (!plan) return fail(fmt::format("Not applied: {}", plan.error()));
    if (unicode::trim_white_space(sha256) != plan->sha256)
        return fail("Not applied: the project or the preset changed since this preview was shown. Preview it again.");
    for (const std::string& path : ticked) {
        bool asks = std::ranges::any_of(plan->items, [&](const PlanItem& item) { return item.path == path && item.needs_consent; });
        if (!asks) return fail(fmt::format("Not applied: {} is not a file of yours that this preview asks about.", path));
    }
    PlanOutcome outcome = plan_outcome(*plan, pack_id, preset, ticked);
    return RecheckedPlan{std::move(*plan), std::move(outcome)};
}

std::vector<std::pair<std::string, std::string>> skipped_entries(const PresetPlan& plan, const std::vector<std::string>& written,
                                                                 const std::vector<std::string>& ticked) {
    std::vector<std::pair<std::string, std::string>> skipped;
    for (const PlanItem& item : plan.items) {
        bool was_written = std::ranges::find(written, item.path) != written.end();
        if (item.status == PlanStatus::Same || was_written) continue;
        bool is_ticked = ticked_path(ticked, item.path);
        if ((item.status == PlanStatus::New || item.status == PlanStatus::Update) && item.needs_consent && !is_ticked)
            skipped.emplace_back(item.path, "not written (not ticked)");
        else if ((item.status == PlanStatus::Conflict || item.status == PlanStatus::Merge) && !is_ticked)
            skipped.emplace_back(item.path, "your file, left as it is (not ticked)");
        else if (item.status == PlanStatus::Blocked)
            skipped.emplace_back(item.path, item.reason.value_or(""));
    }
    if (plan.merge)
        for (const auto& s : plan.merge->skipped)
            skipped.emplace_back(fmt::format(".torvan/project.yml#{}", s.key), fmt::format("already set to `{}`; left as it is", s.existing));
    return skipped;
}

ApplyResult apply_result(const PresetPlan& plan, const std::vector<std::string>& written, bool record_written, const std::vector<std::string>& ticked) {
    ApplyResult result;
    result.workspace = plan.workspace;
    result.written = written;
    result.skipped = skipped_entries(plan, written, ticked);
    result.record_written = record_written;
    result.unchanged = written.empty() && !record_written;
    if (plan.merge && std::ranges::find(written, ".torvan/project.yml") != written.end())
        for (const auto& [key, command] : plan.merge->added) result.commands_added.push_back(key);
    return result;
}

Result<ApplyResult> write_plan(const fs::path& repository, const PresetPlan& plan, const PlanOutcome& outcome, const std::vector<std::string>& ticked) {
    std::vector<std::string> written;
    for (const PlanWrite& write : outcome.writes) {
        auto done = repo::write_file(repository, write.path, write.content, repo::WriteExpectation{write.expected_sha256});
        if (!done) {
            return fail(fmt::format("Stopped: {}. Written before the stop: {}.", done.error(), written.empty() ? "nothing" : text::join(written, ", ")));
        }
        written.push_back(write.path);
    }
    if (outcome.record_text) {
        auto done = repo::write_file(repository, RECORD_PATH, *outcome.record_text, std::nullopt);
        if (!done) return fail(fmt::format("The files were written but the record was not: {}", done.error()));
    }
    return apply_result(plan, written, outcome.record_text.has_value(), ticked);
}

Ordered apply_json(const ApplyResult& result) {
    Ordered skipped = Ordered::array();
    for (const auto& [path, reason] : result.skipped) skipped.push_back({{"path", path}, {"reason", reason}});
    Ordered out;
    out["workspace"] = result.workspace;
    out["written"] = result.written;
    out["skipped"] = std::move(skipped);
    out["unchanged"] = result.unchanged;
    out["record_written"] = result.record_written;
    out["commands_added"] = result.commands_added;
    return out;
}

}  // namespace qir::kestrum::preset
