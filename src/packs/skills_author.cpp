#include "packs/skills_author.hpp"

#include "core/json_depth.hpp"
#include "core/util.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_folder.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_stats.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view PINNED_KEY = "pinned_skill_packs";
// Read when the newer key is absent, never written.
constexpr std::string_view OLDER_PINNED_KEY = "loaded_skill_packs";

constexpr const char* NEW_PACK_VERSION = "1.0.0";

constexpr std::string_view NEXT_VERSION = "SELECT COALESCE(MAX(version_num), 0) + 1 FROM pack_versions WHERE pack_id = ?1";
constexpr std::string_view VERSION_INSERT =
    "INSERT INTO pack_versions (pack_id, version_num, content_json, created_at, prev_success_rate)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view VERSION_PRUNE = "DELETE FROM pack_versions WHERE pack_id = ?1 AND version_num <= ?2";

// Regular files, links followed; entries that cannot be examined do not count.
std::uint64_t count_context_files(const fs::path& dir) {
    std::uint64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (fs::is_regular_file(it->path(), kind)) ++count;
    }
    return count;
}

// Names whose extension is "json" ("x.json", never ".json"), whatever the entry is.
std::uint64_t count_procedure_files(const fs::path& dir) {
    std::uint64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") ++count;
    return count;
}

Result<void> restamp_manifest(shell::App& app, std::string_view pack_id, std::optional<std::uint64_t> procedures = std::nullopt,
                              std::optional<std::uint64_t> context_files = std::nullopt) {
    auto manifest = TRY(read_manifest(app, pack_id));
    if (procedures) manifest.procedure_count = *procedures;
    if (context_files) manifest.context_file_count = *context_files;
    manifest.updated_at = rt::now_text();
    return write_manifest(app, manifest);
}

}  // namespace

Result<void> keep_pack_version(shell::App& app, std::string_view pack_id) {
    auto content = TRY(load_pack_content(app, pack_id));
    auto content_json = TRY(serialize_pack_content(content));
    auto state = db::try_db_state(app);
    if (!state) return fail("The local database is not available.");

    auto conn = state->lock();
    double rate = 1.0;
    if (auto stats = pack_run_stats(conn, pack_id)) rate = stats->success_rate;
    std::string created_at = rt::now_text();
    std::int64_t version = 1;
    if (auto next = db::Statement::prepare(conn, NEXT_VERSION); next && next->bind_text(1, pack_id))
        if (auto row = next->step(); row && *row) version = next->column_int64(0);
    auto insert = TRY(db::Statement::prepare(conn, VERSION_INSERT));
    TRY_VOID(insert.bind_text(1, pack_id));
    TRY_VOID(insert.bind_int64(2, version));
    TRY_VOID(insert.bind_text(3, content_json));
    TRY_VOID(insert.bind_text(4, created_at));
    TRY_VOID(insert.bind_double(5, rate));
    TRY_VOID(insert.run());
    // Every save keeps a whole copy of the pack: only the newest ones stay. Numbers go on
    // from the highest, so a restored older version never reuses a number.
    if (version > static_cast<std::int64_t>(MAX_PACK_VERSIONS)) {
        auto prune = TRY(db::Statement::prepare(conn, VERSION_PRUNE));
        TRY_VOID(prune.bind_text(1, pack_id));
        TRY_VOID(prune.bind_int64(2, version - static_cast<std::int64_t>(MAX_PACK_VERSIONS)));
        TRY_VOID(prune.run());
    }
    return {};
}

// Never fails the save: whatever cannot be read or written leaves the snapshot out.
void snapshot_pack(shell::App& app, std::string_view pack_id) { (void)keep_pack_version(app, pack_id); }

namespace {

// The list of texts a setting's value holds, when it is a JSON string holding one.
std::vector<std::string> id_list(const nlohmann::json& value) {
    if (!value.is_string()) return {};
    auto list = json_depth::parse(value.get_ref<const std::string&>());
    if (!list.is_array()) return {};
    std::vector<std::string> ids;
    for (const auto& id : list) {
        if (!id.is_string()) return {};
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

}  // namespace

Result<SkillPackContent> new_pack_content(std::string_view name, std::string_view description, std::vector<std::string> tags) {
    std::string slug = slugify(name);
    if (slug.empty()) return fail("Name produces an empty slug");
    SkillPackContent content;
    SkillPackManifest& manifest = content.manifest;
    manifest.id = slug;
    manifest.name = std::string(name);
    manifest.description = std::string(description);
    manifest.version = NEW_PACK_VERSION;
    manifest.tags = std::move(tags);
    manifest.created_at = rt::now_text();
    manifest.updated_at = manifest.created_at;
    content.index = fmt::format("# {}\n\n{}\n", name, description);
    return content;
}

Result<SkillPackManifest> create_pack(shell::App& app, std::string_view name, std::string_view description,
                                      std::vector<std::string> tags) {
    SkillPackContent content = TRY(new_pack_content(name, description, std::move(tags)));
    const std::string slug = content.manifest.id;
    fs::path dir = TRY(pack_dir(app, slug));
    if (util::exists_no_follow(dir)) return fail(fmt::format("Skill pack '{}' already exists", slug));
    // Built whole beside the store and moved in without replacing: a pack made meanwhile
    // under the same slug wins, and a failure leaves nothing behind.
    TRY_VOID(write_pack_folder(app, content, slug, /*replace=*/false));
    return content.manifest;
}

Result<void> write_context_file(shell::App& app, std::string_view pack_id, std::string_view filename, std::string_view content) {
    fs::path dir = TRY(pack_dir(app, pack_id));
    std::string name = TRY(plain_filename(filename));
    folder::PackLock guard = folder::lock_pack(pack_id);
    auto made = made_subfolder(dir, "context");
    if (!made) return fail(fmt::format("Failed to write context file: {}", made.error()));
    const fs::path& context = *made;
    if (auto written = text::replace_file(context / name, content); !written)
        return fail(fmt::format("Failed to write context file: {}", written.error()));
    return restamp_manifest(app, pack_id, std::nullopt, count_context_files(context));
}

Result<void> save_procedure(shell::App& app, std::string_view pack_id, std::string_view procedure_json) {
    TRY_VOID(pack_dir(app, pack_id));
    auto procedure = parse_procedure(procedure_json);
    if (!procedure) return fail(fmt::format("Invalid procedure JSON: {}", procedure.error()));
    // The id names the procedure's file: one plain component, never empty.
    std::string file_id = TRY(plain_id(procedure->id));
    auto text = procedure_to_json(*procedure);
    if (!text) return fail(fmt::format("Failed to serialize procedure: {}", text.error()));

    folder::PackLock guard = folder::lock_pack(pack_id);
    snapshot_pack(app, pack_id);
    fs::path procedures = TRY(procedures_dir(app, pack_id));
    if (auto written = text::replace_file(procedures / fmt::format("{}.json", file_id), *text); !written)
        return fail(fmt::format("Failed to write procedure: {}", written.error()));
    return restamp_manifest(app, pack_id, count_procedure_files(procedures));
}

Result<void> add_command(shell::App& app, std::string_view pack_id, std::string_view trigger, std::string_view procedure_id,
                         std::string_view description) {
    TRY_VOID(pack_dir(app, pack_id));
    folder::PackLock guard = folder::lock_pack(pack_id);
    auto commands = TRY(read_commands(app, pack_id));
    commands.push_back({std::string(trigger), std::string(procedure_id), std::string(description)});
    TRY_VOID(write_commands(app, pack_id, commands));
    return restamp_manifest(app, pack_id);
}

Result<void> update_index_text(shell::App& app, std::string_view pack_id, std::string_view content) {
    fs::path dir = TRY(pack_dir(app, pack_id));
    folder::PackLock guard = folder::lock_pack(pack_id);
    if (!util::exists_no_follow(dir)) return fail(fmt::format("Skill pack '{}' not found", pack_id));
    if (auto written = text::replace_file(dir / "index.md", content); !written)
        return fail(fmt::format("Failed to write index.md: {}", written.error()));
    return restamp_manifest(app, pack_id);
}

Result<std::vector<std::string>> loaded_pack_ids(shell::App& app) {
    auto store = app.stores().open(settings::SETTINGS_FILE);
    if (!store) return fail(fmt::format("Store error: {}", store.error()));
    auto value = (*store)->get(std::string(PINNED_KEY));
    if (!value) value = (*store)->get(std::string(OLDER_PINNED_KEY));
    if (!value) return std::vector<std::string>{};
    return id_list(*value);
}

Result<void> set_loaded_pack_ids(shell::App& app, const std::vector<std::string>& ids) {
    if (ids.size() > MAX_LOADED_PACKS) return fail(fmt::format("Cannot load more than {} skill packs at once", MAX_LOADED_PACKS));
    auto store = app.stores().open(settings::SETTINGS_FILE);
    if (!store) return fail(fmt::format("Store error: {}", store.error()));
    std::string text;
    try {
        text = nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(fmt::format("Serialize error: {}", e.what()));
    }
    // Straight into the store, which saves its file by itself shortly after.
    (*store)->set(std::string(PINNED_KEY), std::move(text));
    return {};
}

}  // namespace qir::skills
