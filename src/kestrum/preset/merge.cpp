// Adding a preset's commands and test gates to ".torvan/project.yml" as a line edit, never
// by writing the YAML again: the user's comments, order and quoting stay as they are and only
// new lines go in. The result is read back with the project-command reader, and the edit is
// offered only when that reader sees the old commands plus the added ones, nothing else.
#include "kestrum/preset/merge.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/preset/plan_item.hpp"
#include "kestrum/preset/preset.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/repo/repo_writer.hpp"
#include "kestrum/setup/answers.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qir::kestrum::preset {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PROJECT_FILE = ".torvan/project.yml";
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::size_t PROJECT_NAME_MAX = 500;

std::size_t leading_spaces(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
}

bool is_null_value(std::string_view value) { return value == "~" || value == "{}" || value == "null" || value == "Null" || value == "NULL"; }

bool passed_over(std::string_view line) {
    std::string_view trimmed = unicode::trim_white_space(line);
    return trimmed.empty() || trimmed.starts_with('#');
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    for (;;) {
        std::size_t at = text.find('\n');
        std::string_view line = text.substr(0, at);
        if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (at == std::string_view::npos) return lines;
        text.remove_prefix(at + 1);
        if (text.empty()) return lines;
    }
}

PlanItem blocked(std::string reason) {
    PlanItem item;
    item.path = PROJECT_FILE;
    item.source = "project_yml";
    item.status = PlanStatus::Blocked;
    item.reason = std::move(reason);
    return item;
}

}  // namespace

std::optional<std::string> key_line_value(std::string_view line, std::string_view key, std::size_t indent) {
    if (leading_spaces(line) != indent) return std::nullopt;
    std::string_view rest = line.substr(indent);
    if (!rest.starts_with(key)) return std::nullopt;
    rest.remove_prefix(key.size());
    if (!rest.starts_with(':')) return std::nullopt;
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ' ') return std::nullopt;
    if (std::size_t comment = rest.find(" #"); comment != std::string_view::npos) rest = rest.substr(0, comment);
    std::string_view value = unicode::trim_white_space(rest);
    if (value.starts_with('#')) return std::string();
    return std::string(value);
}

std::optional<std::size_t> find_top_key(const std::vector<std::string>& lines, std::string_view key) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (key_line_value(lines[i], key, 0)) return i;
    return std::nullopt;
}

BlockExtent block_extent(const std::vector<std::string>& lines, std::size_t key_line, std::size_t indent) {
    BlockExtent extent{false, 0, key_line + 1};
    for (std::size_t i = key_line + 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (passed_over(line)) continue;
        std::size_t spaces = leading_spaces(line);
        bool child = spaces > indent || (spaces == indent && std::string_view(line).substr(indent).starts_with("- "));
        if (!child) break;
        if (!extent.has_children) {
            extent.has_children = true;
            extent.child_indent = spaces;
        }
        extent.end = i + 1;
    }
    return extent;
}

Result<void> insert_block_entries(std::vector<std::string>& lines, std::size_t key_line, std::size_t indent, std::string_view key,
                                  const std::vector<NamedCommand>& entries) {
    std::string value = key_line_value(lines[key_line], key, indent).value_or("");
    std::size_t at = 0, entry_indent = 0;
    if (value.empty()) {
        BlockExtent extent = block_extent(lines, key_line, indent);
        entry_indent = extent.has_children ? extent.child_indent : indent + 2;
        at = extent.end;
    } else if (is_null_value(value)) {
        lines[key_line] = std::string(indent, ' ') + std::string(key) + ":";
        entry_indent = indent + 2;
        at = key_line + 1;
    } else {
        return fail(fmt::format("`{}:` is not a block map, so QIR can't add to it", key));
    }
    std::vector<std::string> added;
    for (const NamedCommand& entry : entries)
        added.push_back(std::string(entry_indent, ' ') + entry.name + ": " + setup::yaml_quote(entry.command));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    return {};
}

std::pair<PlanItem, CommandsMerge> merge_project_yml(const fs::path& repository, const KestrumPreset& preset, std::string_view project_name) {
    using repo::RepoRead;
    auto read = repo::read_repo_file(repository, PROJECT_FILE);
    if (read.kind == RepoRead::Kind::Failure) return {blocked(read.text), {}};
    const bool absent = read.kind == RepoRead::Kind::Absent;
    const std::string& bytes = read.text;
    if (!absent && !unicode::valid_utf8(bytes)) return {blocked(fmt::format("{} is not UTF-8 text", PROJECT_FILE)), {}};
    const bool bom = !absent && std::string_view(bytes).starts_with(BOM);
    std::string_view text = absent ? std::string_view() : std::string_view(bytes).substr(bom ? BOM.size() : 0);
    auto current = project_commands::parse_commands(text);
    if (!current) return {blocked(fmt::format("QIR can't read the commands in project.yml ({}), so it adds none", current.error())), {}};

    CommandsMerge merge;
    std::vector<NamedCommand> new_commands, new_tests;
    auto classify = [&](const std::vector<NamedCommand>& list, std::string_view prefix, std::vector<NamedCommand>& block) {
        for (const NamedCommand& c : list) {
            std::string key = fmt::format("{}.{}", prefix, c.name);
            auto found = std::ranges::find_if(*current, [&](const auto& entry) { return entry.key == key; });
            if (found == current->end()) {
                merge.added.emplace_back(key, c.command);
                block.push_back(c);
            } else if (found->command == c.command) {
                merge.same.push_back(key);
            } else {
                merge.skipped.push_back({key, found->command, c.command});
            }
        }
    };
    classify(preset.project_yml.commands, "commands", new_commands);
    classify(preset.project_yml.tests, "environment.tests", new_tests);

    PlanItem item;
    item.path = PROJECT_FILE;
    item.source = "project_yml";
    if (!absent) item.old_sha256 = util::sha256_hex(bytes);
    if (merge.added.empty()) {
        item.status = PlanStatus::Same;
        item.content = bytes;
        item.new_sha256 = util::sha256_hex(bytes);
        return {std::move(item), std::move(merge)};
    }

    std::vector<std::string> lines;
    if (absent) {
        // The folder's name goes into a quoted line: a name that is no visible text (a line
        // break, a control character) would break that line, so it stays generic.
        std::string name(project_name);
        if (!text::is_visible_text(name) || unicode::char_count(name) > PROJECT_NAME_MAX) name = "project";
        lines = {"# Written by QIR from an QIR Pack preset. QIR runs these commands only after you approve them.",
                 "name: " + setup::yaml_quote(name)};
    } else {
        lines = split_lines(text);
    }
    if (!new_commands.empty()) {
        auto at = find_top_key(lines, "commands");
        if (!at) {
            lines.push_back("commands:");
            at = lines.size() - 1;
        }
        if (auto inserted = insert_block_entries(lines, *at, 0, "commands", new_commands); !inserted) return {blocked(inserted.error()), {}};
    }
    if (!new_tests.empty()) {
        auto env = find_top_key(lines, "environment");
        if (!env) {
            lines.push_back("environment:");
            env = lines.size() - 1;
        }
        std::string value = key_line_value(lines[*env], "environment", 0).value_or("");
        if (!value.empty() && !is_null_value(value)) return {blocked("`environment:` is not a block map, so QIR can't add tests to it"), {}};
        if (!value.empty()) lines[*env] = "environment:";
        BlockExtent extent = block_extent(lines, *env, 0);
        std::size_t tests_indent = extent.has_children ? extent.child_indent : 2;
        std::optional<std::size_t> tests;
        for (std::size_t i = *env + 1; i < extent.end; ++i)
            if (key_line_value(lines[i], "tests", tests_indent)) {
                tests = i;
                break;
            }
        if (!tests) {
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(extent.end), std::string(tests_indent, ' ') + "tests:");
            tests = extent.end;
        }
        if (auto inserted = insert_block_entries(lines, *tests, tests_indent, "tests", new_tests); !inserted) return {blocked(inserted.error()), {}};
    }

    const std::string ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? ending : "") + lines[i];
    joined += ending;

    auto reread = project_commands::parse_commands(joined);
    if (!reread) return {blocked(fmt::format("QIR could not add the commands to project.yml safely ({})", reread.error())), {}};
    auto expected = *current;
    for (const auto& [key, command] : merge.added) expected.push_back({key, command});
    if (!project_commands::same_entries(project_commands::sorted_entries(*reread), project_commands::sorted_entries(expected)))
        return {blocked("QIR could not add the commands to project.yml safely (the result reads differently); add them by hand"), {}};

    item.content = (bom ? std::string(BOM) : std::string()) + joined;
    item.new_sha256 = util::sha256_hex(item.content);
    item.diff = repo::render_diff(text, joined);
    if (absent) {
        item.status = PlanStatus::New;
    } else {
        item.status = PlanStatus::Merge;
        item.needs_consent = true;
        item.reason = "Adds commands to your project.yml. Left as it is unless you tick it.";
    }
    return {std::move(item), std::move(merge)};
}

}  // namespace qir::kestrum::preset
