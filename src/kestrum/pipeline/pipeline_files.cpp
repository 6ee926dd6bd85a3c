#include "kestrum/pipeline/pipeline_files.hpp"

#include "core/pattern.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

#include <limits>
#include <map>

namespace qir::kestrum::pipeline {
namespace {

std::string_view yml_trim_start(std::string_view text) {
    std::size_t at = 0;
    while (std::size_t length = unicode::white_space_at(text, at)) at += length;
    return text.substr(at);
}

std::optional<std::string> yml_lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// An acceptance number: ASCII digits that fit 32 bits; anything else skips its line.
std::optional<std::uint32_t> uac_number(std::string_view digits) {
    auto value = text::parse_unsigned(digits, text::Plus::Refused);
    if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// A remark after the status starts with any run of dashes: em dash, hyphen, en dash.
std::string clean_note(std::string_view raw) {
    std::string_view note = unicode::trim_white_space(raw);
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view dash : {"\u2014", "-", "\u2013"})
            if (note.starts_with(dash)) {
                note.remove_prefix(dash.size());
                cut = true;
            }
    }
    return std::string(unicode::trim_white_space(note));
}

const pattern::Pattern& status_line() {
    static const pattern::Pattern compiled(R"((?m)^UAC-(\d+):\s*(PASS|FAIL|BLOCKED|PENDING)\b(.*)$)");
    return compiled;
}

struct UacResult {
    std::string status = "PENDING";
    std::string note;
    std::optional<std::string> criterion;
};

std::vector<UacRow> rows_of(const std::map<std::uint32_t, UacResult>& found) {
    std::vector<UacRow> rows;
    for (const auto& [number, result] : found)
        rows.push_back({"UAC-" + std::to_string(number), number, result.status, result.note, result.criterion.value_or("")});
    return rows;
}

}  // namespace

std::optional<std::string> parse_yml_value(std::string_view raw) {
    std::string_view value = unicode::trim_white_space(raw);
    if (value.empty() || value.front() == '#') return std::nullopt;
    if (value.front() == '"' || value.front() == '\'') {
        if (std::size_t close = value.find(value.front(), 1); close != std::string_view::npos) {
            if (close == 1) return std::nullopt;
            return std::string(value.substr(1, close - 1));
        }
    }
    if (std::size_t remark = value.find(" #"); remark != std::string_view::npos) value = unicode::trim_end_white_space(value.substr(0, remark));
    if (value.empty() || value == "null" || value == "~") return std::nullopt;
    return std::string(value);
}

ProjectYml read_project_yml(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::map<std::string, std::string> top, nested;
    std::optional<std::string> section;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = unicode::trim_end_white_space(text.substr(start, end - start));
        start = end + 1;
        std::string_view body = yml_trim_start(line);
        if (body.empty() || body.front() == '#' || body.front() == '-') continue;
        std::size_t colon = body.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key(unicode::trim_white_space(body.substr(0, colon)));
        auto value = parse_yml_value(body.substr(colon + 1));
        bool indented = line.front() == ' ' || line.front() == '\t';
        if (!indented) {
            if (value) {
                top[key] = *value;
                section.reset();
            } else {
                section = key;
            }
            continue;
        }
        // Only a direct child (one to four bytes in) belongs to the open section.
        if (!section || line.size() - body.size() >= 5 || !value) continue;
        nested[*section + "." + key] = *value;
    }
    ProjectYml project;
    project.name = yml_lookup(top, "name");
    project.stack = yml_lookup(top, "stack");
    project.profile = yml_lookup(top, "profile");
    if (auto dir = yml_lookup(top, "acceptance")) project.acceptance_dir = *dir;
    if (auto dir = yml_lookup(top, "evidence")) project.evidence_dir = *dir;
    project.gitlab_path = yml_lookup(nested, "gitlab.path");
    return project;
}

std::vector<UacRow> parse_acceptance(std::string_view text) {
    static const pattern::Pattern criterion_line(R"((?m)^\s*(?:[-*]\s+)?UAC-(\d+):\s*(.*)$)");
    std::map<std::uint32_t, UacResult> found;
    for (const auto& match : status_line().find_all(text)) {
        auto number = uac_number(match.group(1));
        if (!number) continue;
        UacResult& result = found[*number];
        result.status = std::string(match.group(2));
        result.note = clean_note(match.group(3));
    }
    for (const auto& match : criterion_line.find_all(text)) {
        std::string_view line = yml_trim_start(match.text());
        if (!line.starts_with('-') && status_line().matches(line)) continue;  // a result line
        auto number = uac_number(match.group(1));
        if (!number) continue;
        UacResult& result = found[*number];
        if (!result.criterion) result.criterion = std::string(unicode::trim_white_space(match.group(2)));
    }
    return rows_of(found);
}

std::vector<UacRow> summary_uac_rows(std::string_view text) {
    static const pattern::Pattern summary_line(R"((?m)^-\s*UAC-(\d+):\s*(PASS|FAIL|BLOCKED|PENDING)\b)");
    std::map<std::uint32_t, UacResult> found;
    for (const auto& match : summary_line.find_all(text))
        if (auto number = uac_number(match.group(1))) found[*number].status = std::string(match.group(2));
    return rows_of(found);
}

UacCounts count_uac(const std::vector<UacRow>& rows) {
    UacCounts counts;
    for (const UacRow& row : rows) {
        if (row.status == "PASS") ++counts.pass;
        else if (row.status == "FAIL") ++counts.fail;
        else if (row.status == "BLOCKED") ++counts.blocked;
        else ++counts.pending;
        ++counts.total;
    }
    return counts;
}

}  // namespace qir::kestrum::pipeline
