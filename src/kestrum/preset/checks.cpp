// The one gate every preset passes before anything else uses it. A preset may come from a
// downloaded or shared pack and its content lands in the user's repository, so the checks
// run in a fixed order and the first problem is the only message: the same preset always
// gets the same one.
#include "kestrum/preset/checks.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/preset/preset.hpp"
#include "kestrum/project_commands/db_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qir::kestrum::preset {
namespace {

constexpr std::size_t DETECT_ENTRIES_MAX = 32, PACKAGE_NAME_MAX = 214, PRESET_FILES_MAX = 50, FILE_BYTES_MAX = 200000, RULES_BYTES_MAX = 50000, TOTAL_BYTES_MAX = 1000000;
constexpr std::size_t PATH_BYTES_MAX = 200, PATH_SEGMENTS_MAX = 12, COMMAND_ENTRIES_MAX = 16, COMMAND_CHARS_MAX = 1000, CI_BYTES_MAX = 20000;

constexpr std::array<std::string_view, 16> PROTECTED_FOLDERS{".git",    ".torvan", ".claude",  ".codex", ".gemini", ".cursor",
                                                             ".windsurf", ".vscode", ".idea",  ".husky", ".githooks", ".github",
                                                             ".gitlab", ".devcontainer", ".continue", ".agents"};
constexpr std::array<std::string_view, 22> CONFIG_FILES{
    ".mcp.json",      ".npmrc",         ".yarnrc",       ".yarnrc.yml",   ".pnpmfile.cjs",          ".envrc",
    ".gitattributes", ".gitmodules",    ".gitconfig",    ".gitlab-ci.yml", ".pre-commit-config.yaml", ".lefthook.yml",
    "lefthook.yml",   "claude.md",      "agents.md",     "gemini.md",     ".tool-versions",         "claude.local.md",
    ".cursorrules",   ".windsurfrules", ".clinerules",   ".aider.conf.yml"};
constexpr std::array<std::string_view, 9> YAML_WORDS{"n", "y", "no", "on", "yes", "off", "true", "null", "false"};
constexpr std::array<std::string_view, 3> KNOWN_VARS{"project_name", "preset_id", "preset_version"};

constexpr std::array<std::string_view, 21> WORDS_A{
    "secret", "env >", "env>",     "github.token", "github[",    "tojson(",  "env |",  "env|",  "printenv", "environ", "export -p",
    "declare -p", "ci_job_token", "ci_job_jwt", "pull_request_target", "write-all", ": write", "id-token", "ghp_", "glpat-", "aws_"};
constexpr std::array<std::string_view, 6> WORDS_B{"_token", "password", "api_key", "apikey", "private_key", "-----begin"};
constexpr std::string_view WORKSPACE_EXPRESSION = "${{ github.workspace }}";
constexpr std::array<std::string_view, 10> GITLAB_NON_JOBS{"image",    "cache",    "stages",       "default",      "include",
                                                           "workflow", "services", "variables",    "after_script", "before_script"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::ranges::find(list, value) != list.end();
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_alnum(char c) { return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z'); }

std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(by);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A scope, package, vendor or template segment: non-empty, starting with a-z or 0-9, then
// only a-z, 0-9, '.', '_' and '-'.
bool is_name_part(std::string_view part) {
    if (part.empty() || !is_lower_or_digit(part.front())) return false;
    return std::ranges::all_of(part, [](char c) { return is_lower_or_digit(c) || c == '.' || c == '_' || c == '-'; });
}

bool is_npm_name(std::string_view name) {
    if (name.size() > PACKAGE_NAME_MAX) return false;
    if (name.starts_with('@')) {
        std::string_view rest = name.substr(1);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return false;
        return is_name_part(rest.substr(0, slash)) && is_name_part(rest.substr(slash + 1));
    }
    return is_name_part(name);
}

bool is_composer_name(std::string_view name) {
    if (name.size() > PACKAGE_NAME_MAX) return false;
    std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    return is_name_part(name.substr(0, slash)) && is_name_part(name.substr(slash + 1));
}

bool is_path_char(char c, bool globs) {
    if (is_ascii_alnum(c)) return true;
    if (globs && (c == '*' || c == '?')) return true;
    return std::string_view("._-@+=()[]").find(c) != std::string_view::npos;
}

bool is_reserved_device(std::string_view segment) {
    std::string stem = text::ascii_lower(segment.substr(0, segment.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

Error reason(std::string_view text) { return fail(std::string(text)); }

}  // namespace

bool is_plain_text(std::string_view text) {
    std::string visible(text);
    for (char& c : visible)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text::is_visible_text(visible);
}

Result<void> check_path(std::string_view label, std::string_view path, bool globs, bool file_mode) {
    if (path.empty()) return reason(fmt::format("{} is empty", label));
    auto refuse = [&](std::string_view why) { return fail(fmt::format("{} {} {}", label, text::debug_quoted(path), why)); };
    if (path.size() > PATH_BYTES_MAX) return refuse(fmt::format("is longer than {} characters", PATH_BYTES_MAX));
    if (path.starts_with('/')) return refuse("must be relative to the project root (no leading /)");
    auto segments = split(path, '/');
    if (segments.size() > PATH_SEGMENTS_MAX) return refuse(fmt::format("is deeper than {} folders", PATH_SEGMENTS_MAX));
    for (std::string_view segment : segments) {
        if (segment.empty() || segment == "." || segment == "..") return refuse("has an empty, '.' or '..' segment");
        if (!std::ranges::all_of(segment, [&](char c) { return is_path_char(c, globs); }))
            return refuse("may use only ASCII letters, digits and . _ - @ + = ( ) [ ] (no ~, spaces, ',', ';', ':' or backslash)");
        if (segment.ends_with('.')) return refuse("has a segment that ends with a dot");
        if (is_reserved_device(segment)) return refuse("uses a reserved device name");
        if (text::ascii_lower(segment) == ".git") return refuse("is inside .git; presets never write into git's own folder");
    }
    if (file_mode) {
        for (std::size_t i = 0; i + 1 < segments.size(); ++i)
            if (listed(PROTECTED_FOLDERS, text::ascii_lower(segments[i])))
                return refuse(fmt::format("is inside {}; presets never write agent, editor, hook, CI, git or QIR configuration", segments[i]));
        std::string last = text::ascii_lower(segments.back());
        if (listed(PROTECTED_FOLDERS, last) || listed(CONFIG_FILES, last) || last == ".env" || last.starts_with(".env."))
            return refuse("is a configuration, instruction or env file that presets never write");
    }
    if (globs)
        for (std::string_view segment : segments)
            if (segment.find("**") != std::string_view::npos && segment != "**")
                return refuse("uses ** inside a segment; ** must be a whole segment");
    return {};
}

Result<void> check_named_command(const NamedCommand& command, std::string_view list) {
    const std::string& name = command.name;
    bool name_ok = !name.empty() && name.size() <= 64 && name.front() >= 'a' && name.front() <= 'z' &&
                   std::ranges::all_of(name, [](char c) { return is_lower_or_digit(c) || c == '_'; });
    if (!name_ok) return fail(fmt::format("project_yml.{} name {} must match ^[a-z][a-z0-9_]*$ (at most 64 characters)", list, text::debug_quoted(name)));
    if (listed(YAML_WORDS, name))
        return fail(fmt::format("project_yml.{} name {} reads as a boolean or null in YAML 1.1; pick another name", list, text::debug_quoted(name)));
    std::string_view trimmed = unicode::trim_white_space(command.command);
    if (trimmed.empty() || trimmed != command.command)
        return fail(fmt::format("project_yml.{}.{} must be a non-empty command without leading or trailing spaces", list, name));
    if (unicode::char_count(command.command) > COMMAND_CHARS_MAX)
        return fail(fmt::format("project_yml.{}.{} is longer than {} characters", list, name, COMMAND_CHARS_MAX));
    if (!text::is_visible_text(command.command))
        return fail(fmt::format("project_yml.{}.{} must be one line of plain text (no tabs, newlines or invisible characters)", list, name));
    if (auto hit = project_commands::match_rules(command.command))
        return fail(fmt::format("project_yml.{}.{} looks like {}; presets never carry destructive database commands", list, name, hit->label));
    return {};
}

std::optional<std::string> first_bad_npm_name(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (!is_npm_name(name)) return name;
    return std::nullopt;
}

std::optional<std::string> first_bad_composer_name(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (!is_composer_name(name)) return name;
    return std::nullopt;
}

bool is_template_id(std::string_view id) {
    auto segments = split(id, '/');
    return segments.size() <= 2 && std::ranges::all_of(segments, is_name_part);
}

std::vector<Placeholder> template_placeholders(std::string_view content) {
    std::vector<Placeholder> found;
    std::size_t from = 0;
    for (;;) {
        std::size_t open = content.find("{{", from);
        if (open == std::string_view::npos) return found;
        std::size_t close = content.find("}}", open + 2);
        if (close == std::string_view::npos) return found;
        std::string_view name = unicode::trim_white_space(content.substr(open + 2, close - open - 2));
        bool valid = !name.empty() && ((name.front() >= 'a' && name.front() <= 'z') || name.front() == '_') &&
                     std::ranges::all_of(name, [](char c) { return is_lower_or_digit(c) || c == '_'; });
        if (valid) {
            found.push_back({std::string(name), open, close + 2});
            from = close + 2;
        } else {
            from = open + 2;
        }
    }
}

Result<void> check_template_vars(std::string_view content, std::string_view path) {
    for (const Placeholder& p : template_placeholders(content))
        if (!listed(KNOWN_VARS, p.name))
            return fail(fmt::format("files[{}] uses the unknown template variable {{{{{}}}}} (known: {}, {}, {})", path, p.name, KNOWN_VARS[0],
                                    KNOWN_VARS[1], KNOWN_VARS[2]));
    return {};
}

std::optional<std::string> ci_forbidden_word(std::string_view text, const std::vector<NamedCommand>& gates) {
    for (std::string_view line : split(text, '\n')) {
        std::string_view body = line;
        while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\r')) body.remove_prefix(1);
        if (body.starts_with('#')) continue;
        std::string lower = unicode::to_lower(line);
        for (std::string_view word : WORDS_A)
            if (lower.find(word) != std::string::npos) return std::string(word);
        std::string without = lower;
        for (std::size_t at; (at = without.find(WORKSPACE_EXPRESSION)) != std::string::npos;) without.erase(at, WORKSPACE_EXPRESSION.size());
        if (without.find("${{") != std::string::npos) return std::string("${{ \u2026 }}");
        std::string rest(line);
        for (const NamedCommand& gate : gates)
            if (!gate.command.empty())
                for (std::size_t at; (at = rest.find(gate.command)) != std::string::npos;) rest.erase(at, gate.command.size());
        rest = unicode::to_lower(rest);
        for (std::string_view word : WORDS_B)
            if (rest.find(word) != std::string::npos) return std::string(word);
    }
    return std::nullopt;
}

Result<void> check_ci_template(std::string_view host, std::string_view text, const std::vector<NamedCommand>& gates) {
    using yaml_subset::YamlValue;
    if (unicode::trim_white_space(text).empty() || text.size() > CI_BYTES_MAX) return fail(fmt::format("the {} CI template must be 1-{} bytes", host, CI_BYTES_MAX));
    if (!is_plain_text(text)) return fail(fmt::format("the {} CI template contains a control or invisible character", host));
    bool escaped = false;
    for (std::string_view seq : {"\\u", "\\U", "\\x", "\\N", "\\L", "\\P"})
        if (text.find(seq) != std::string_view::npos) escaped = true;
    for (std::string_view line : split(text, '\n'))
        if (unicode::trim_end_white_space(line).ends_with('\\')) escaped = true;
    if (escaped) return fail(fmt::format("the {} CI template uses a YAML escape sequence; preset CI templates are plain text", host));
    auto forbidden = [&](const std::string& word) {
        return fail(fmt::format("the {} CI template refers to secrets, tokens or the job's environment ({}); preset CI templates need none", host, word));
    };
    if (auto word = ci_forbidden_word(text, gates)) return forbidden(*word);
    auto document = yaml_subset::parse_yaml(text);
    if (!document) return fail(fmt::format("the {} CI template is not valid YAML", host));
    if (document->kind != YamlValue::Kind::Map) return fail(fmt::format("the {} CI template is not a mapping", host));
    std::vector<std::string> runs;
    if (host == "github") {
        const YamlValue* jobs = document->get("jobs");
        if (!jobs || jobs->kind != YamlValue::Kind::Map) return fail("the github CI template has no jobs");
        if (!document->get("on")) return fail("the github CI template has no \"on\" trigger (quote the key)");
        if (jobs->entries.empty()) return fail(fmt::format("the {} CI template has no job", host));
        for (const auto& job : jobs->entries) {
            const YamlValue* steps = job.value.kind == YamlValue::Kind::Map ? job.value.get("steps") : nullptr;
            if (!steps || steps->kind != YamlValue::Kind::Seq) return fail("a github job has no steps");
            const YamlValue* runs_on = job.value.get("runs-on");
            if (!runs_on || runs_on->kind != YamlValue::Kind::Str) return fail("a github job has no runs-on");
            for (const YamlValue& step : steps->items)
                if (step.kind == YamlValue::Kind::Map)
                    if (const YamlValue* run = step.get("run"); run && run->kind == YamlValue::Kind::Str) runs.emplace_back(unicode::trim_white_space(run->text));
        }
    } else {
        bool any = false;
        for (const auto& entry : document->entries) {
            if (entry.key.kind != YamlValue::Kind::Str || entry.key.text.starts_with('.') || listed(GITLAB_NON_JOBS, entry.key.text)) continue;
            any = true;
            const YamlValue* script = entry.value.kind == YamlValue::Kind::Map ? entry.value.get("script") : nullptr;
            if (!script || script->kind != YamlValue::Kind::Seq) return fail(fmt::format("the gitlab job {} has no script", entry.key.text));
            for (const YamlValue& item : script->items)
                if (item.kind == YamlValue::Kind::Str) runs.emplace_back(unicode::trim_white_space(item.text));
        }
        if (!any) return fail(fmt::format("the {} CI template has no job", host));
    }
    std::string joined;
    for (const auto& run : runs) joined += (joined.empty() ? "" : "\n") + run;
    if (auto word = ci_forbidden_word(joined, gates)) return forbidden(*word);
    std::size_t cursor = 0;
    for (const NamedCommand& gate : gates) {
        auto found = std::find(runs.begin() + static_cast<std::ptrdiff_t>(cursor), runs.end(), gate.command);
        if (found == runs.end())
            return fail(fmt::format("the {} CI template does not run the `{}` gate (`{}`) in the preset's order", host, gate.name, gate.command));
        cursor = static_cast<std::size_t>(found - runs.begin()) + 1;
    }
    return {};
}

Result<void> validate_preset(const KestrumPreset& p) {
    auto refuse = [](std::string_view why) { return fail(fmt::format("kestrum_preset: {}", why)); };
    auto wrap = [&](const Result<void>& checked) -> Result<void> {
        if (!checked) return refuse(checked.error());
        return {};
    };
    bool id_ok = !p.id.empty() && p.id.size() <= 64 && is_lower_or_digit(p.id.front()) &&
                 std::ranges::all_of(p.id, [](char c) { return is_lower_or_digit(c) || c == '-'; });
    if (!id_ok) return refuse(fmt::format("id {} must be 1-64 characters of a-z, 0-9 and '-'", text::debug_quoted(p.id)));
    if (unicode::trim_white_space(p.name).empty() || unicode::char_count(p.name) > 100 || !text::is_visible_text(p.name))
        return refuse("name must be 1-100 characters of plain text");
    bool version_ok = !p.version.empty() && p.version.size() <= 32 && is_ascii_alnum(p.version.front()) &&
                      std::ranges::all_of(p.version, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '+' || c == '-'; });
    if (!version_ok) return refuse(fmt::format("version {} must be 1-32 characters of letters, digits, '.', '+' and '-'", text::debug_quoted(p.version)));
    if (unicode::char_count(p.description) > 500 || !is_plain_text(p.description))
        return refuse("description must be at most 500 characters of plain text");
    const std::pair<std::string_view, const std::vector<std::string>*> detect_lists[] = {
        {"files", &p.detect.files}, {"patterns", &p.detect.patterns}, {"package_json_deps", &p.detect.package_json_deps},
        {"composer_packages", &p.detect.composer_packages}};
    for (const auto& [member, list] : detect_lists)
        if (list->size() > DETECT_ENTRIES_MAX) return refuse(fmt::format("detect.{} has more than {} entries", member, DETECT_ENTRIES_MAX));
    for (const auto& entry : p.detect.files) TRY_VOID(wrap(check_path("detect.files entry", entry, false, false)));
    for (const auto& entry : p.detect.patterns) TRY_VOID(wrap(check_path("detect.patterns entry", entry, true, false)));
    if (auto bad = first_bad_npm_name(p.detect.package_json_deps))
        return refuse(fmt::format("detect.package_json_deps entry {} is not an npm package name", text::debug_quoted(*bad)));
    if (auto bad = first_bad_composer_name(p.detect.composer_packages))
        return refuse(fmt::format("detect.composer_packages entry {} is not a composer package name (vendor/name)", text::debug_quoted(*bad)));
    if (p.files.size() > PRESET_FILES_MAX) return refuse(fmt::format("has {} files (max {})", p.files.size(), PRESET_FILES_MAX));
    std::size_t total = 0;
    std::vector<std::string> seen;
    for (const PresetFile& file : p.files) {
        TRY_VOID(wrap(check_path("file path", file.path, false, true)));
        if (file.content.size() > FILE_BYTES_MAX) return refuse(fmt::format("file {} is {} bytes (max {})", text::debug_quoted(file.path), file.content.size(), FILE_BYTES_MAX));
        if (!is_plain_text(file.content))
            return refuse(fmt::format("file {} contains a control or invisible character (only text the preview can show is written)", text::debug_quoted(file.path)));
        if (file.templated) TRY_VOID(wrap(check_template_vars(file.content, file.path)));
        total += file.content.size();
        std::string lower = unicode::to_lower(file.path);
        for (const auto& other : seen) {
            if (other == lower) return refuse(fmt::format("file {} is listed twice (paths are compared without letter case)", text::debug_quoted(file.path)));
            if (other.starts_with(lower + "/") || lower.starts_with(other + "/"))
                return refuse(fmt::format("file {} and another file need the same path as a file and a folder", text::debug_quoted(file.path)));
        }
        seen.push_back(std::move(lower));
    }
    if (p.rules) {
        if (p.rules->size() > RULES_BYTES_MAX) return refuse(fmt::format("rules are {} bytes (max {})", p.rules->size(), RULES_BYTES_MAX));
        if (!is_plain_text(*p.rules)) return refuse("rules contain a control or invisible character");
        total += p.rules->size();
    }
    if (total > TOTAL_BYTES_MAX) return refuse(fmt::format("files and rules total {} bytes (max {})", total, TOTAL_BYTES_MAX));
    if (p.ci_template && (p.ci_template->empty() || p.ci_template->size() > 100 || !is_template_id(*p.ci_template)))
        return refuse(fmt::format("ci_template {} must be a template id like `gitlab/playwright-smoke`", text::debug_quoted(*p.ci_template)));
    if (p.ci) {
        TRY_VOID(wrap(check_ci_template("github", p.ci->github, p.project_yml.tests)));
        TRY_VOID(wrap(check_ci_template("gitlab", p.ci->gitlab, p.project_yml.tests)));
    }
    const std::pair<std::string_view, const std::vector<NamedCommand>*> lists[] = {{"commands", &p.project_yml.commands},
                                                                                    {"tests", &p.project_yml.tests}};
    for (const auto& [list_name, list] : lists) {
        if (list->size() > COMMAND_ENTRIES_MAX) return refuse(fmt::format("project_yml.{} has more than {} entries", list_name, COMMAND_ENTRIES_MAX));
        for (std::size_t i = 0; i < list->size(); ++i) {
            TRY_VOID(wrap(check_named_command((*list)[i], list_name)));
            for (std::size_t j = 0; j < i; ++j)
                if ((*list)[j].name == (*list)[i].name) return refuse(fmt::format("project_yml.{}.{} is listed twice", list_name, (*list)[i].name));
        }
    }
    if (p.files.empty() && !p.rules && p.project_yml.commands.empty() && p.project_yml.tests.empty())
        return refuse("writes nothing (no files, rules or project_yml commands)");
    return {};
}

}  // namespace qir::kestrum::preset
