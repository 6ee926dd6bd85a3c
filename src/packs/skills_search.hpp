#pragma once
// The full-text search of the pack index, shared by the prompt's pack choice and the pack
// search tool. The message is the user's own text, so every word goes in as a quoted string:
// nothing in it can act as query syntax (a column filter, a prefix star, NEAR, a bare OR).
#include "packs/skills.hpp"

namespace qir::skills {

// Each white-space separated word of `text` as a quoted string, joined with OR; empty for
// text without words.
std::string fts_query(std::string_view text);
// The packs whose index entry holds any word of `text`, best first. The caller holds the
// database lock.
Result<std::vector<PackSearchHit>> search_pack_index(sqlite3* conn, std::string_view text, std::size_t limit);

}  // namespace qir::skills
