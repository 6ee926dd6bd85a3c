#include "kestrum/repo/contract_text.hpp"

#include "core/unicode.hpp"

#include <algorithm>

namespace qir::kestrum::repo {

bool is_contract_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_contract_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto step = unicode::decode_at(text, start);
        if (!step.cp || !is_contract_space(*step.cp)) break;
        start += step.length;
    }
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        auto step = unicode::decode_at(text, at);
        at += step.length;
        if (!step.cp || !is_contract_space(*step.cp)) end = at;
    }
    return text.substr(start, end - start);
}

std::vector<Section> markdown_sections(std::string_view text) {
    std::vector<Section> sections{Section{}};
    Section* current = &sections.front();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > 2 && line.starts_with("## ")) {
            std::string heading(trim_contract_space(line.substr(3)));
            auto same = std::ranges::find(sections, heading, &Section::heading);
            if (same == sections.end()) {
                sections.push_back(Section{.heading = std::move(heading), .lines = {}});
                current = &sections.back();
            } else {
                current = &*same;
            }
            continue;
        }
        current->lines.emplace_back(line);
    }
    return sections;
}

const std::vector<std::string>* section_by_heading(const std::vector<Section>& sections, std::string_view heading) {
    for (const Section& section : sections)
        if (section.heading == heading) return &section.lines;
    return nullptr;
}

}  // namespace qir::kestrum::repo
