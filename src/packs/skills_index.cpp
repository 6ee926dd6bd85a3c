// The pack search index: one `pack_index` row per pack and its entry in the external-content
// full-text table `pack_index_fts`, which has no triggers, so the three statements below keep
// the two in step by hand.
#include "packs/skills.hpp"
#include "core/text.hpp"
#include "packs/skills_text.hpp"

#include "rt/runtime.hpp"
#include "storage/db.hpp"

namespace qir::skills {
namespace {

constexpr std::string_view ROW_UPSERT =
    "INSERT INTO pack_index (pack_id, name, description, tags, triggers, category, pack_type, always_loaded, version, indexed_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "         ON CONFLICT(pack_id) DO UPDATE SET\n"
    "            name=excluded.name, description=excluded.description, tags=excluded.tags,\n"
    "            triggers=excluded.triggers, category=excluded.category, pack_type=excluded.pack_type,\n"
    "            always_loaded=excluded.always_loaded, version=excluded.version, indexed_at=excluded.indexed_at";

constexpr std::string_view FTS_INSERT =
    "INSERT INTO pack_index_fts(rowid, pack_id, name, description, tags, triggers, category)\n"
    "         SELECT rowid, pack_id, name, description, tags, triggers, category FROM pack_index WHERE pack_id = ?1";

// Each statement's failure is dropped and the next one still runs.
template <class Bind>
void run(sqlite3* conn, std::string_view sql, Bind&& bind) {
    auto stmt = db::Statement::prepare(conn, sql);
    if (!stmt || !bind(*stmt)) return;
    while (true) {
        auto row = stmt->step();
        if (!row || !*row) return;
    }
}

}  // namespace

void index_pack(shell::App& app, std::string_view pack_id) {
    auto manifest = read_manifest(app, pack_id);
    if (!manifest) return;
    std::string triggers;
    if (auto commands = read_commands(app, pack_id)) {
        std::vector<std::string> phrases;
        for (const auto& command : *commands) phrases.push_back(command.trigger);
        triggers = qir::text::join(phrases, " | ");
    }
    std::string tags = qir::text::join(manifest->tags, " ");
    std::string indexed_at = rt::now_text();

    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    const std::string& id = manifest->id;
    auto by_id = [&](db::Statement& stmt) { return stmt.bind_text(1, id).has_value(); };
    // The words must go with the values they were made from, before the row changes.
    run(conn, INDEX_WORDS_DELETE, by_id);
    run(conn, ROW_UPSERT, [&](db::Statement& stmt) {
        return stmt.bind_text(1, id) && stmt.bind_text(2, manifest->name) && stmt.bind_text(3, manifest->description) &&
               stmt.bind_text(4, tags) && stmt.bind_text(5, triggers) && stmt.bind_text(6, manifest->category) &&
               stmt.bind_text(7, manifest->pack_type.value_or("")) && stmt.bind_int64(8, manifest->always_loaded ? 1 : 0) &&
               stmt.bind_text(9, manifest->version) && stmt.bind_text(10, indexed_at);
    });
    run(conn, FTS_INSERT, by_id);
}

void unindex_pack(shell::App& app, std::string_view pack_id) {
    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    auto by_id = [&](db::Statement& stmt) { return stmt.bind_text(1, pack_id).has_value(); };
    run(conn, INDEX_WORDS_DELETE, by_id);
    run(conn, INDEX_ROW_DELETE, by_id);
}

}  // namespace qir::skills
