#include "packs/skills_commands.hpp"

#include "core/unicode.hpp"
#include "packs/skills.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_author.hpp"
#include "packs/skills_bundle.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_list.hpp"
#include "packs/skills_stats.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_transfer.hpp"
#include "shell/ipc.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

namespace qir::skills_commands {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr const char* NO_DATABASE = "The local database is not available.";

Reply manifests(const std::vector<skills::SkillPackManifest>& packs) {
    ojson out = ojson::array();
    for (const auto& manifest : packs) out.push_back(TRY(skills::manifest_to_value(manifest)));
    return out;
}

ojson optional_text(const std::optional<std::string>& text) { return text ? ojson(*text) : ojson(nullptr); }

ojson run_value(const skills::PackRun& run) {
    ojson out = ojson::object();
    out["id"] = run.id;
    out["pack_id"] = run.pack_id;
    out["procedure_id"] = run.procedure_id;
    out["status"] = run.status;
    out["step_count"] = run.step_count;
    out["duration_secs"] = run.duration_secs;
    out["started_at"] = run.started_at;
    out["finished_at"] = run.finished_at;
    return out;
}

ojson runs_value(const std::vector<skills::PackRun>& runs) {
    ojson out = ojson::array();
    for (const auto& run : runs) out.push_back(run_value(run));
    return out;
}

ojson stats_value(const skills::PackRunStats& stats) {
    ojson out = ojson::object();
    out["pack_id"] = stats.pack_id;
    out["total_runs"] = stats.total_runs;
    out["successes"] = stats.successes;
    out["failures"] = stats.failures;
    out["success_rate"] = stats.success_rate;
    out["avg_duration_secs"] = stats.avg_duration_secs;
    out["last_status"] = optional_text(stats.last_status);
    out["last_run_at"] = optional_text(stats.last_run_at);
    return out;
}

ojson version_value(const skills::PackVersion& version) {
    ojson out = ojson::object();
    out["pack_id"] = version.pack_id;
    out["version_num"] = version.version_num;
    out["content_json"] = version.content_json;
    out["created_at"] = version.created_at;
    out["prev_success_rate"] = version.prev_success_rate;
    return out;
}

ojson report_value(const skills::PackSignatureReport& report) {
    ojson out = ojson::object();
    out["signed"] = report.is_signed;
    out["valid"] = report.valid;
    out["signer"] = report.signer;
    out["public_key"] = report.public_key;
    out["message"] = report.message;
    return out;
}

// The path as the interface sent it back, shown as text.
ojson path_text(const std::string& path) { return unicode::lossy_utf8(path); }

// Runs `read` on the locked database.
template <class F>
auto with_database(shell::App& app, F&& read) -> decltype(read(std::declval<sqlite3*>())) {
    auto state = db::try_db_state(app);
    if (!state) return fail(NO_DATABASE);
    auto conn = state->lock();  // held for the one query
    return read(conn.get());
}

}  // namespace

Result<shell::WrittenJson> skill_list_packs(shell::App& app, const shell::Args&) {
    auto packs = TRY(skills::list_packs(app));
    shell::WrittenJson reply;
    reply.text.reserve(packs.size() * 1024);
    reply.text += '[';
    for (std::size_t i = 0; i < packs.size(); ++i) {
        if (i > 0) reply.text += ',';
        // What the direct writer cannot write, the value's writer refuses in its own words.
        if (!skills::append_manifest_text(reply.text, packs[i])) return shell::written(TRY(manifests(packs)));
    }
    reply.text += ']';
    return reply;
}

Reply skill_get_pack(shell::App& app, const shell::Args& args) {
    return skills::manifest_to_value(TRY(skills::read_manifest(app, TRY(args.text("packId")))));
}

Reply skill_load_pack(shell::App& app, const shell::Args& args) {
    return skills::pack_content_to_value(TRY(skills::load_pack_content(app, TRY(args.text("packId")))));
}

Reply skill_create_pack(shell::App& app, const shell::Args& args) {
    auto name = TRY(args.text("name"));
    auto description = TRY(args.text("description"));
    auto tags = TRY(args.opt<std::vector<std::string>>("tags")).value_or(std::vector<std::string>{});
    return skills::manifest_to_value(TRY(skills::create_pack(app, name, description, std::move(tags))));
}

Reply skill_add_procedure(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    TRY_VOID(skills::save_procedure(app, pack_id, TRY(args.text("procedureJson"))));
    return nullptr;
}

Reply skill_add_command(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto trigger = TRY(args.text("trigger"));
    auto procedure_id = TRY(args.text("procedureId"));
    auto description = TRY(args.text("description"));
    TRY_VOID(skills::add_command(app, pack_id, trigger, procedure_id, description));
    return nullptr;
}

Reply skill_add_context(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto filename = TRY(args.text("filename"));
    auto content = TRY(args.text("content"));
    TRY_VOID(skills::write_context_file(app, pack_id, filename, content));
    return nullptr;
}

Reply skill_update_index(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    TRY_VOID(skills::update_index_text(app, pack_id, TRY(args.text("content"))));
    return nullptr;
}

Reply skill_set_loaded_packs(shell::App& app, const shell::Args& args) {
    TRY_VOID(skills::set_loaded_pack_ids(app, TRY(args.get<std::vector<std::string>>("packIds"))));
    return nullptr;
}

Reply skill_get_loaded_packs(shell::App& app, const shell::Args&) { return ojson(TRY(skills::loaded_pack_ids(app))); }

Reply skill_import_pack(shell::App& app, const shell::Args& args) {
    return skills::manifest_to_value(TRY(skills::install_pack_file(app, fs::path(TRY(args.text("filePath"))))));
}

Reply skill_export_pack(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto dest = TRY(args.text("destPath"));
    TRY_VOID(skills::export_pack(app, pack_id, dest));
    return path_text(dest);
}

Reply skill_export_pack_signed(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto dest = TRY(args.text("destPath"));
    auto signer = TRY(args.opt<std::string>("signer"));
    TRY_VOID(skills::export_pack_signed(app, pack_id, dest, std::move(signer)));
    return path_text(dest);
}

Reply skill_verify_pack_file(shell::App&, const shell::Args& args) {
    return report_value(TRY(skills::verify_pack_file(fs::path(TRY(args.text("filePath"))))));
}

Reply skill_delete_pack(shell::App& app, const shell::Args& args) {
    TRY_VOID(skills::delete_pack(app, TRY(args.text("packId"))));
    return nullptr;
}

Reply skill_preview_pack(shell::App&, const shell::Args& args) {
    return skills::pack_content_to_value(TRY(skills::preview_pack(fs::path(TRY(args.text("filePath"))))));
}

Reply skill_import_bundle_zip(shell::App& app, const shell::Args& args) {
    return manifests(TRY(skills::import_zip_bundle(app, fs::path(TRY(args.text("filePath"))))));
}

Reply skill_import_directory(shell::App& app, const shell::Args& args) {
    return manifests(TRY(skills::import_directory(app, fs::path(TRY(args.text("dirPath"))))));
}

Reply get_pack_stats(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto stats = TRY(with_database(app, [&](sqlite3* conn) { return skills::pack_run_stats(conn, pack_id); }));
    ojson out = stats_value(stats);
    out["reliability"] = skills::reliability(stats);
    return out;
}

Reply get_pack_history(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto limit = TRY(args.opt<std::uint64_t>("limit")).value_or(skills::RUN_HISTORY_DEFAULT);
    return runs_value(TRY(with_database(app, [&](sqlite3* conn) { return skills::recent_pack_runs(conn, pack_id, limit); })));
}

Reply get_recent_pack_runs(shell::App& app, const shell::Args& args) {
    auto limit = TRY(args.opt<std::uint64_t>("limit")).value_or(skills::RUN_HISTORY_DEFAULT);
    return runs_value(TRY(with_database(app, [&](sqlite3* conn) { return skills::recent_runs_of_all_packs(conn, limit); })));
}

Reply get_workforce_summary(shell::App& app, const shell::Args&) {
    auto summary = TRY(skills::workforce_summary(app));
    ojson packs = ojson::array();
    for (const auto& stats : summary.packs) packs.push_back(stats_value(stats));
    ojson out = ojson::object();
    out["total_packs"] = summary.total_packs;
    out["active_packs"] = summary.active_packs;
    out["total_runs"] = summary.total_runs;
    out["total_successes"] = summary.total_successes;
    out["overall_success_rate"] = summary.overall_success_rate;
    out["packs"] = std::move(packs);
    return out;
}

Reply get_packs_needing_attention(shell::App& app, const shell::Args&) {
    auto entries = TRY(skills::packs_needing_attention(app));
    ojson out = ojson::array();
    for (const auto& entry : entries) {
        ojson item = ojson::object();
        item["pack_id"] = entry.pack_id;
        item["name"] = entry.name;
        item["reason"] = entry.reason;
        item["success_rate"] = entry.success_rate;
        item["total_runs"] = entry.total_runs;
        out.push_back(std::move(item));
    }
    return out;
}

Reply list_pack_versions(shell::App& app, const shell::Args& args) {
    auto versions = TRY(skills::list_pack_versions(app, TRY(args.text("packId"))));
    ojson out = ojson::array();
    for (const auto& version : versions) out.push_back(version_value(version));
    return out;
}

Reply rollback_pack(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto version = TRY(args.get<std::int64_t>("versionNum"));
    return ojson(TRY(skills::rollback_pack(app, pack_id, version)));
}

}  // namespace qir::skills_commands
