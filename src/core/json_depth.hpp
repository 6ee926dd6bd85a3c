#pragma once
// JSON text from outside (a command's arguments, a setting's value, a stored document) is
// parsed through here. The library parses without recursion, but copying, comparing and
// writing a value recurse once per level, so a document a few hundred thousand levels deep
// would end the process on the first copy. Such a document is refused at parse time.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::json_depth {

// Deeper than any document this application writes or reads, far shallower than a stack.
inline constexpr std::size_t MAX_DEPTH = 512;

// The sentence a caller shows when its document was refused for its depth.
inline constexpr std::string_view TOO_DEEP = "The JSON document is nested more than 512 levels deep.";

// True when no array or object in `text` opens more than MAX_DEPTH levels deep. Only the
// brackets outside strings count; the text need not be valid JSON.
bool within_limit(std::string_view text);

// The parsed value; a discarded value when the text is not JSON or is nested too deep.
nlohmann::json parse(std::string_view text);
// The same, failing with TOO_DEEP or with the reader's own sentence, which names the line and
// column ("parse error at line 1, column 2: ...").
Result<nlohmann::json> parse_checked(std::string_view text);

// The sentence of the library's message without the library's own identifiers in front of it
// ("[json.exception.parse_error.101] "), which name its internals.
std::string reader_text(std::string_view library_message);

// A JSON object read member by member into `object`: the members nested at most `max_depth`
// levels deep (the object itself is level 1). The answer names those nested deeper, which are
// left out; none when the text is not JSON or not an object (`object` is then unspecified).
std::optional<std::vector<std::string>> parse_members(std::string_view text, std::size_t max_depth, nlohmann::json& object);

}  // namespace qir::json_depth
