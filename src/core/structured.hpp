#pragma once
// JSON inside a model's answer: models wrap the value asked for in prose or a code fence,
// so the first value that parses is taken from the likely places in turn.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace qir::structured {

// The first JSON value found in `text`, or nothing: the whole trimmed text; else the trimmed
// content of the first ``` fence (a language word on the fence line skipped; the content ends
// at the closing fence or at the end); else the first balanced span opened by "{" or "["
// (whichever comes first; only that bracket kind counted, brackets inside JSON strings
// skipped), searched in the fence content when there is a fence and then in the whole text.
// Never fails and has no side effect.
std::optional<nlohmann::json> extract_json(std::string_view text);

// The elements of the value extract_json finds when it is an array; otherwise empty.
std::vector<nlohmann::json> parse_json_list(std::string_view text);

}  // namespace qir::structured
