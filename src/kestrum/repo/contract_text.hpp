#pragma once
// The text rules of the contract's files: the contract's white space, and the Markdown sections
// that acceptance and evidence files are divided into.
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::repo {

// The contract's white space: U+0009 to U+000D, U+001C to U+001F, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_contract_space(char32_t c);
std::string_view trim_contract_space(std::string_view text);

// A Markdown file divided at its "## " headings: the lines before the first heading form the
// section with the empty heading, and a heading that comes again continues its first section.
struct Section {
    std::string heading;  // trimmed of contract white space
    std::vector<std::string> lines;
};
std::vector<Section> markdown_sections(std::string_view text);
// The body lines of the first section headed exactly `heading`; null when there is none.
const std::vector<std::string>* section_by_heading(const std::vector<Section>& sections, std::string_view heading);

}  // namespace qir::kestrum::repo
