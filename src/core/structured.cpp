#include "core/structured.hpp"

#include "core/unicode.hpp"

#include <nlohmann/json.hpp>

namespace qir::structured {
namespace {

using nlohmann::json;

std::optional<json> parse(std::string_view text) {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// The content of the first ``` fence: after the fence line's language word, up to the
// closing fence or the end of the text.
std::optional<std::string_view> fence_content(std::string_view text) {
    constexpr std::string_view FENCE = "```";
    auto open = text.find(FENCE);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t at = open + FENCE.size();
    std::size_t word = at;
    while (word < text.size() && ((text[word] >= 'a' && text[word] <= 'z') || (text[word] >= 'A' && text[word] <= 'Z') ||
                                  (text[word] >= '0' && text[word] <= '9')))
        ++word;
    // A word counts as the language only when the line ends after it; "```{...}" starts with content.
    std::size_t line_end = word;
    while (line_end < text.size() && (text[line_end] == ' ' || text[line_end] == '\t')) ++line_end;
    if (line_end == text.size() || text[line_end] == '\n' || text[line_end] == '\r') at = line_end;
    std::string_view rest = text.substr(at);
    auto close = rest.find(FENCE);
    return close == std::string_view::npos ? rest : rest.substr(0, close);
}

// The first span opened by "{" or "[" and closed by its matching bracket, counting only
// brackets of the opening kind outside JSON strings.
std::optional<std::string_view> balanced_span(std::string_view text) {
    auto start = text.find_first_of("{[");
    if (start == std::string_view::npos) return std::nullopt;
    char open = text[start];
    char close = open == '{' ? '}' : ']';
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == open) ++depth;
        else if (c == close && --depth == 0) return text.substr(start, i - start + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<json> extract_json(std::string_view text) {
    std::string_view trimmed = unicode::trim_white_space(text);
    if (auto whole = parse(trimmed)) return whole;
    auto fenced = fence_content(text);
    if (fenced) {
        if (auto value = parse(unicode::trim_white_space(*fenced))) return value;
        if (auto span = balanced_span(*fenced))
            if (auto value = parse(*span)) return value;
    }
    if (auto span = balanced_span(text))
        if (auto value = parse(*span)) return value;
    return std::nullopt;
}

std::vector<json> parse_json_list(std::string_view text) {
    auto value = extract_json(text);
    if (!value || !value->is_array()) return {};
    return std::vector<json>(value->begin(), value->end());
}

}  // namespace qir::structured
