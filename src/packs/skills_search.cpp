#include "packs/skills_search.hpp"

#include "packs/skills_text.hpp"

#include "core/unicode.hpp"
#include "storage/db.hpp"

namespace qir::skills {
namespace {

constexpr std::size_t MAX_QUERY_WORDS = 32;

constexpr std::string_view SEARCH =
    "SELECT pack_id, name, description, tags, triggers FROM pack_index_fts WHERE pack_index_fts MATCH ?1 ORDER BY rank LIMIT ?2";

}  // namespace

std::string fts_query(std::string_view text) {
    std::string query;
    std::size_t count = 0;
    for (std::string_view word : skills::text::words(text)) {
        if (count == MAX_QUERY_WORDS) break;
        std::string quoted = "\"";
        for (char c : unicode::lossy_utf8(word)) {
            if (c == '"') quoted += '"';  // a quote inside a string is written twice
            quoted += c;
        }
        quoted += '"';
        if (count++) query += " OR ";
        query += quoted;
    }
    return query;
}

Result<std::vector<PackSearchHit>> search_pack_index(sqlite3* conn, std::string_view text, std::size_t limit) {
    std::vector<PackSearchHit> hits;
    std::string query = fts_query(text);
    if (query.empty() || limit == 0) return hits;
    auto stmt = db::Statement::prepare(conn, SEARCH);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_text(1, query); !bound) return fail(bound.error());
    if (auto bound = stmt->bind_int64(2, static_cast<std::int64_t>(limit)); !bound) return fail(bound.error());
    while (true) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        hits.push_back(PackSearchHit{stmt->column_text(0).value_or(""), stmt->column_text(1).value_or(""), stmt->column_text(2).value_or(""),
                                     stmt->column_text(3).value_or(""), stmt->column_text(4).value_or("")});
    }
    return hits;
}

}  // namespace qir::skills
