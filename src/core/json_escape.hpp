#pragma once
// JSON strings written by hand where building a value first would cost a copy of the text (a
// reply that carries the saved conversations, a streamed piece of a reply): the same bytes
// nlohmann's writer gives a string (with its default, UTF-8 kept as it is), for text that is
// valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

namespace qir::json_escape {

// The size of `text` written as the body of a JSON string (without its quotes).
std::size_t escaped_size(std::string_view text);

// Appends `text` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view text);

// The same in one pass that also checks the text's UTF-8, for many short texts written into
// a buffer the caller has sized: false, with `out` holding part of the text, when it is not
// UTF-8 (the caller drops what it wrote).
bool append_quoted_utf8(std::string& out, std::string_view text);

// The length of the text's opening run of bytes that a JSON string holds as they are: ASCII
// other than a quote, a backslash or a control character (a reader copies such a run whole).
std::size_t plain_ascii_prefix(std::string_view text);

// Turns `text` into `head` + `text` as a quoted JSON string + `tail` in its own buffer, without
// a second copy of the text when its capacity holds the result (the caller reserved room);
// otherwise through one copy.
void quote_in_place(std::string& text, std::string_view head, std::string_view tail);

}  // namespace qir::json_escape
