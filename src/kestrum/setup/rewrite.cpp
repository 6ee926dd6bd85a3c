// Rewriting an existing project file: only the lines the wizard owns change. It works on
// lines so that comments and layout survive, refuses a layout it cannot rewrite line by line,
// and parses its result again so that no kept setting reads differently afterwards.
#include "kestrum/setup/rewrite.hpp"

#include "core/unicode.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/setup/answers.hpp"
#include "kestrum/setup/checks.hpp"

#include <array>
#include <cstring>

namespace qir::kestrum::setup {
namespace {

using yaml_subset::YamlValue;

constexpr const char* DOCUMENT_MARKERS = "project.yml uses YAML document markers QIR can't rewrite safely; edit it by hand.";
constexpr const char* FLOW_ENVIRONMENT = "`environment:` is written in flow style; QIR can't rewrite it safely. Edit it by hand.";
constexpr const char* ODD_INDENT = "`environment:` is indented in a way QIR can't rewrite safely. Edit it by hand.";
constexpr const char* NOT_YAML_AFTER = "QIR could not rewrite project.yml safely (the result is not YAML); edit it by hand.";
constexpr const char* READS_DIFFERENTLY = "QIR could not rewrite project.yml safely (other settings would read differently); edit it by hand.";

constexpr std::array<std::string_view, 4> TOP_MANAGED{"name", "profile", "lite_contract", "environment"};
constexpr std::array<std::string_view, 4> ENVIRONMENT_MANAGED{"git", "local_dev", "tests", "deploy"};

std::size_t leading_spaces(std::string_view line) {
    std::size_t spaces = line.find_first_not_of(' ');
    return spaces == std::string_view::npos ? line.size() : spaces;
}

std::string_view without_trailing_space(std::string_view line) { return unicode::trim_end_white_space(line); }

bool is_header_line(std::string_view line) { return is_blank_or_comment(line) || without_trailing_space(line) == "---"; }

template <std::size_t N>
bool is_text_key(const YamlValue& key, const std::array<std::string_view, N>& words) {
    if (key.kind != YamlValue::Kind::Str) return false;
    for (auto word : words)
        if (key.text == word) return true;
    return false;
}

bool is_managed_key(std::string_view key) { return key == "profile" || key == "environment" || key == "lite_contract"; }

std::vector<std::pair<std::size_t, std::size_t>> managed_ranges(const std::vector<KeyEntry>& entries) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& entry : entries)
        if (is_managed_key(entry.key)) ranges.emplace_back(entry.start, entry.end);
    return ranges;
}

bool same_pairs(const YamlPairs& a, const YamlPairs& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i]->key, b[i]->key) || !same_value(a[i]->value, b[i]->value)) return false;
    return true;
}

}  // namespace

std::vector<KeyEntry> key_entries(const std::vector<std::string>& lines, std::size_t first, std::size_t end, std::size_t indent) {
    std::vector<KeyEntry> entries;
    for (std::size_t i = first; i < end;) {
        auto entry = top_level_entry(lines[i], indent);
        if (!entry) {
            ++i;
            continue;
        }
        std::size_t last = i;
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            const std::string& line = lines[j];
            if (is_blank_or_comment(line)) continue;
            std::size_t spaces = leading_spaces(line);
            // A list may sit at its key's own indentation.
            if (spaces > indent || (spaces == indent && std::string_view(line).substr(spaces).starts_with("- "))) {
                last = j;
                continue;
            }
            break;
        }
        std::size_t stop = std::min(last + 1, end);
        entries.push_back({entry->key, i, stop});
        i = stop;
    }
    return entries;
}

std::pair<YamlPairs, YamlPairs> kept_settings(const YamlValue& document) {
    YamlPairs top, environment;
    if (document.kind != YamlValue::Kind::Map) return {top, environment};
    for (const auto& entry : document.entries)
        if (!is_text_key(entry.key, TOP_MANAGED)) top.push_back(&entry);
    const YamlValue* block = document.get("environment");
    if (block && block->kind == YamlValue::Kind::Map)
        for (const auto& entry : block->entries)
            if (!is_text_key(entry.key, ENVIRONMENT_MANAGED)) environment.push_back(&entry);
    return {top, environment};
}

bool same_value(const YamlValue& a, const YamlValue& b) {
    using Kind = YamlValue::Kind;
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Kind::Null: return true;
        case Kind::Bool: return a.boolean == b.boolean;
        case Kind::Int: return a.integer == b.integer;
        case Kind::Float: return std::memcmp(&a.number, &b.number, sizeof a.number) == 0;
        case Kind::Str:
        case Kind::Timestamp:
        case Kind::MergeKey:
        case Kind::ValueKey: return a.text == b.text;
        case Kind::Seq:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!same_value(a.items[i], b.items[i])) return false;
            return true;
        case Kind::Map:
            if (a.entries.size() != b.entries.size()) return false;
            for (std::size_t i = 0; i < a.entries.size(); ++i)
                if (!same_value(a.entries[i].key, b.entries[i].key) || !same_value(a.entries[i].value, b.entries[i].value)) return false;
            return true;
    }
    return false;
}

Result<std::string> rewrite_project_file(std::string_view old_text, const std::vector<std::string>& managed, const Answers& answers) {
    const bool bom = old_text.starts_with(BYTE_ORDER_MARK);
    const std::string_view body = bom ? old_text.substr(BYTE_ORDER_MARK.size()) : old_text;
    const std::string eol = body.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::vector<std::string> lines = file_lines(old_text);

    std::size_t header_end = 0;
    while (header_end < lines.size() && is_header_line(lines[header_end])) ++header_end;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view plain = without_trailing_space(lines[i]);
        if (plain == "..." || (i >= header_end && plain == "---")) return fail(DOCUMENT_MARKERS);
    }

    const std::vector<KeyEntry> top = key_entries(lines, 0, lines.size(), 0);
    std::vector<std::string> kept_children;
    auto environment = std::find_if(top.begin(), top.end(), [](const KeyEntry& e) { return e.key == "environment"; });
    if (environment != top.end()) {
        const std::string inline_value = top_level_entry(lines[environment->start], 0)->value;
        if (!(inline_value.empty() || inline_value == "~" || inline_value == "null" || inline_value == "Null" || inline_value == "NULL" ||
              inline_value == "{}"))
            return fail(FLOW_ENVIRONMENT);
        std::size_t first_child = environment->start + 1;
        while (first_child < environment->end && is_blank_or_comment(lines[first_child])) ++first_child;
        if (first_child < environment->end) {
            const std::size_t indent = leading_spaces(lines[first_child]);
            for (const auto& child : key_entries(lines, environment->start + 1, environment->end, indent)) {
                if (std::find(ENVIRONMENT_MANAGED.begin(), ENVIRONMENT_MANAGED.end(), child.key) != ENVIRONMENT_MANAGED.end()) continue;
                if (indent != 2) return fail(ODD_INDENT);
                kept_children.insert(kept_children.end(), lines.begin() + child.start, lines.begin() + child.end);
            }
        }
    }

    const auto dropped = managed_ranges(top);
    auto name = std::find_if(top.begin(), top.end(), [](const KeyEntry& e) { return e.key == "name"; });
    std::vector<std::string> out;
    auto walk = [&](std::size_t from) {
        for (std::size_t i = from; i < lines.size();) {
            auto range = std::find_if(dropped.begin(), dropped.end(), [&](const auto& r) { return r.first == i; });
            if (range != dropped.end()) {
                i = range->second;
            } else if (name != top.end() && i == name->start) {
                out.insert(out.end(), managed.begin(), managed.end());
                i = name->end;
            } else {
                out.push_back(lines[i++]);
            }
        }
    };
    if (name != top.end()) {
        walk(0);
    } else {
        out.assign(lines.begin(), lines.begin() + header_end);
        out.insert(out.end(), managed.begin(), managed.end());
        walk(header_end);
    }
    while (!out.empty() && unicode::trim_white_space(out.back()).empty()) out.pop_back();
    for (auto& line : environment_block(answers, kept_children)) out.push_back(std::move(line));

    std::string joined;
    for (const auto& line : out) joined += line + eol;
    auto new_document = yaml_subset::parse_yaml(joined);
    if (!new_document) return fail(NOT_YAML_AFTER);
    auto old_document = yaml_subset::parse_yaml(body);
    if (!old_document) return fail(READS_DIFFERENTLY);
    auto [old_top, old_environment] = kept_settings(*old_document);
    auto [new_top, new_environment] = kept_settings(*new_document);
    if (!same_pairs(old_top, new_top) || !same_pairs(old_environment, new_environment)) return fail(READS_DIFFERENTLY);
    return (bom ? std::string(BYTE_ORDER_MARK) : std::string()) + joined;
}

}  // namespace qir::kestrum::setup
