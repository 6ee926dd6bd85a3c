#pragma once
// Regular expressions as the readers of repository files use them: PCRE2 in UTF and Unicode
// mode (so \b, \s and \d know every script), "$" outside "(?m)" meaning only the end of the
// text, each pattern compiled once and matched under a step and a depth limit. A search
// that runs into a limit, or a text that is not UTF-8, finds nothing; the checked searches
// say so instead, for callers that must not read an unfinished search as no match.
#include "core/result.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::pattern {

// One match: the whole of it is group 0; a group that took no part is none.
struct Match {
    std::vector<std::optional<std::string_view>> groups;
    std::size_t start = 0;  // byte offsets of group 0 in the searched text
    std::size_t end = 0;

    std::string_view text() const { return *groups[0]; }
    // The group's text, or "" when it took no part.
    std::string_view group(std::size_t index) const;
};

class Pattern {
public:
    // A pattern that fails to compile is logged and never matches; patterns are constants of
    // the code, so that is a fault the tests see.
    explicit Pattern(std::string_view source);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The leftmost match at or after byte `from`.
    std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
    bool matches(std::string_view text) const { return find(text).has_value(); }
    // Every match, left to right, none overlapping (an empty match moves on by one character).
    std::vector<Match> find_all(std::string_view text) const;
    // The same searches, failing with the engine's message when the search could not finish
    // (a match or depth limit, a text that is not UTF-8, a pattern that did not compile).
    Result<std::optional<Match>> search(std::string_view text, std::size_t from = 0) const;
    Result<std::vector<Match>> search_all(std::string_view text) const;
    // The text with every match replaced by what `with` makes of it.
    std::string replace_all(std::string_view text, const std::function<std::string(const Match&)>& with) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> m_compiled;
};

}  // namespace qir::pattern
