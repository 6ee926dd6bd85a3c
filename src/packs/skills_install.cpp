#include "packs/skills_install.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_bundled.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_folder.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/workspace_list.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace qir::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::skills";
constexpr std::string_view WORKSPACE = "<workspace>";
constexpr std::string_view WORKSPACE_PREFIX = "<workspace>/";

constexpr const char* NO_HOOK_NOTE = "no on_install hook";
constexpr std::string_view INSTALLED_EVENT = "skill-pack-installed";

constexpr std::string_view STATUS_UPSERT =
    "INSERT INTO pack_install_status (pack_id, pack_name, status, installed_at, error, result_json)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "                 ON CONFLICT(pack_id) DO UPDATE SET\n"
    "                    pack_name = excluded.pack_name,\n"
    "                    status = excluded.status,\n"
    "                    installed_at = excluded.installed_at,\n"
    "                    error = excluded.error,\n"
    "                    result_json = excluded.result_json";

// Servers whose connection the hook reports, in this order.
constexpr std::string_view CORE_SERVERS[] = {"gmail",      "outlook",           "apple-mail", "google-calendar",
                                             "filesystem", "system-automation", "web-search", "github"};

std::string os_error(int error) { return std::strerror(error); }

// Fills a fresh folder with the document's files; the messages are the installer's.
Result<void> fill_pack_folder(const fs::path& dir, const SkillPackContent& content, const std::string& folder_id) {
    std::error_code ec;
    if (!fs::create_directories(dir, ec) || ec)
        return fail(fmt::format("Failed to create pack dir: {}", ec ? ec.message() : "already exists"));
    if (fs::create_directory(dir / "procedures", ec); ec) return fail(fmt::format("Failed to create procedures dir: {}", ec.message()));
    if (fs::create_directory(dir / "context", ec); ec) return fail(fmt::format("Failed to create context dir: {}", ec.message()));
    // Owner-only, as every private folder of the data folder.
    for (const fs::path& made : {dir, dir / "procedures", dir / "context"}) {
        if (fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace, ec); ec)
            return fail(fmt::format("Failed to create pack dir: {}", ec.message()));
    }

    // The manifest lands beside the other files, so its id is the folder's.
    SkillPackManifest manifest = content.manifest;
    manifest.id = folder_id;
    TRY_VOID(folder::write_manifest_at(dir, manifest));
    if (auto written = text::write_file(dir / "index.md", content.index); !written)
        return fail(fmt::format("Failed to write index.md: {}", written.error()));
    TRY_VOID(folder::write_commands_at(dir, content.commands));

    for (const auto& procedure : content.procedures) {
        auto cleaned = TRY(sanitize_id(procedure.id));
        auto name = TRY(plain_id(cleaned));
        auto text = procedure_to_json(procedure);
        if (!text) return fail(fmt::format("Failed to serialize procedure: {}", text.error()));
        if (auto written = text::write_file(dir / "procedures" / fmt::format("{}.json", name), *text); !written)
            return fail(fmt::format("Failed to write procedure: {}", written.error()));
    }
    for (const auto& file : content.context_files) {
        auto cleaned = TRY(sanitize_filename(file.filename));
        auto name = TRY(plain_filename(cleaned));
        if (auto written = text::write_file(dir / "context" / name, file.content); !written)
            return fail(fmt::format("Failed to write context file: {}", written.error()));
    }
    return {};
}

// Puts the complete staging folder in place of the pack's folder. An existing folder is
// exchanged with it in one step and only then removed, so a reader never finds the pack
// missing and a failure keeps the old pack.
Result<void> move_into_place(const fs::path& staging, const fs::path& target, bool replace, std::string_view id) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
    int error = errno;
    if (error == EINVAL && !util::exists_no_follow(target)) {
        // A file system without the flag: nothing is there to lose.
        if (::rename(staging.c_str(), target.c_str()) == 0) return {};
        return fail(fmt::format("Failed to create pack dir: {}", os_error(errno)));
    }
    if (error != EEXIST && error != EINVAL) return fail(fmt::format("Failed to create pack dir: {}", os_error(error)));
    if (!replace) return fail(fmt::format("Skill pack '{}' already exists", id));

    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL) return fail(fmt::format("Failed to remove existing pack: {}", os_error(errno)));
        // No exchange on this file system: set the old folder aside, then move the new one in.
        fs::path aside = staging;
        aside += ".old";
        std::error_code ec;
        fs::remove_all(aside, ec);
        if (::rename(target.c_str(), aside.c_str()) != 0) return fail(fmt::format("Failed to remove existing pack: {}", os_error(errno)));
        if (::rename(staging.c_str(), target.c_str()) != 0) {
            int moved = errno;
            (void)::rename(aside.c_str(), target.c_str());  // the old pack goes back where it was
            return fail(fmt::format("Failed to remove existing pack: {}", os_error(moved)));
        }
        fs::remove_all(aside, ec);
        if (ec) log::warn(LOG, "[pack-install] could not remove the replaced copy of '{}': {}", id, ec.message());
        return {};
    }
    // The staging name now holds the replaced pack.
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) log::warn(LOG, "[pack-install] could not remove the replaced copy of '{}': {}", id, ec.message());
    return {};
}

// The path a hook entry names, when it stays inside the workspace folder; nothing otherwise.
// For a file, the folder that will hold it is what must resolve inside (its own final
// component is never followed).
std::optional<std::string> hook_path(const std::string& root, const std::string& entry, bool is_file) {
    if (!entry.starts_with(WORKSPACE_PREFIX)) return std::nullopt;
    for (const auto& part : fs::path(entry.substr(WORKSPACE_PREFIX.size())))
        if (part == "..") return std::nullopt;
    std::string path = qir::text::replace_all(entry, WORKSPACE, root);
    std::error_code ec;
    fs::path real_root = fs::weakly_canonical(fs::path(root), ec);
    if (ec) return std::nullopt;
    fs::path target = fs::path(path).lexically_normal();
    if (is_file) target = target.parent_path();
    fs::path real = fs::weakly_canonical(target, ec);
    if (ec) return std::nullopt;
    auto r = real_root.begin();
    for (auto p = real.begin(); r != real_root.end(); ++p, ++r) {
        if (r->empty() && std::next(r) == real_root.end()) break;  // a trailing separator
        if (p == real.end() || *p != *r) return std::nullopt;
    }
    return path;
}

nlohmann::json mcp_status(shell::App& app) {
    nlohmann::json status = nlohmann::json::array();
    auto state = mcp::mcp_state(app);
    if (!state) return status;
    auto servers = mcp::live_servers(*state, mcp::Wait::IfFree);
    if (!servers) return status;
    for (auto name : CORE_SERVERS) {
        bool connected = false;
        for (const auto& server : *servers)
            if (unicode::to_lower(server.id).find(name) != std::string::npos || unicode::to_lower(server.name).find(name) != std::string::npos)
                connected = true;
        status.push_back({{"server", name}, {"connected", connected}});
    }
    return status;
}

}  // namespace

namespace folder {

Result<void> write_staged(shell::App& app, std::string_view folder_id, bool replace, const FolderFiller& fill) {
    std::string id = TRY(plain_id(folder_id));
    fs::path root = packs_dir(app);
    fs::path target = root / id;
    // A dot keeps the unfinished folder out of listings: no pack id begins with one. The name
    // is fixed per pack, so a copy left by an interrupted write is found and replaced; the
    // pack's lock keeps two writers of one pack out of it.
    fs::path staging = root / fmt::format(".staging-{}", id);

    PackLock guard = lock_pack(id);
    std::error_code ec;
    if (util::exists_no_follow(staging)) fs::remove_all(staging, ec);  // left by an interrupted write
    auto filled = fill(staging);
    if (filled) filled = move_into_place(staging, target, replace, id);
    if (!filled) fs::remove_all(staging, ec);
    return filled;
}

}  // namespace folder

Result<void> write_pack_folder(shell::App& app, const SkillPackContent& content, std::string_view folder_id, bool replace) {
    std::string id = TRY(plain_id(folder_id));
    return folder::write_staged(app, id, replace, [&](const fs::path& staging) { return fill_pack_folder(staging, content, id); });
}

nlohmann::json run_install_hook(shell::App& app, const InstallHook& hook) {
    const std::string root = workspace_list::workspace_root(app);
    nlohmann::json scaffolded = nlohmann::json::array();
    nlohmann::json written = nlohmann::json::array();

    for (const auto& entry : hook.scaffold_dirs) {
        auto path = hook_path(root, entry, false);
        if (!path) {
            log::warn(LOG, "[install-hook] skipped {}: it must stay inside the workspace folder", entry);
            continue;
        }
        if (util::path_exists(*path)) continue;
        std::error_code ec;
        fs::create_directories(*path, ec);
        if (ec) {
            log::warn(LOG, "[install-hook] failed to create {}: {}", *path, ec.message());
            continue;
        }
        scaffolded.push_back(*path);
    }

    for (const auto& file : hook.default_files) {
        auto path = hook_path(root, file.path, true);
        if (!path) {
            log::warn(LOG, "[install-hook] skipped {}: it must stay inside the workspace folder", file.path);
            continue;
        }
        // A file the user already has is never overwritten.
        if (util::path_exists(*path)) continue;
        std::error_code ec;
        fs::create_directories(fs::path(*path).parent_path(), ec);
        bool created = false;
        auto made = text::create_new_file(*path, file.content, created);
        if (!made || !created) {
            log::warn(LOG, "[install-hook] failed to write {}: {}", *path, made ? std::string("something is already there") : made.error());
            continue;
        }
        written.push_back(*path);
    }

    nlohmann::json status = mcp_status(app);
    log::info(LOG, "[install-hook] scaffolded {} dirs, wrote {} defaults, checked {} servers", scaffolded.size(), written.size(),
              status.size());
    return {{"scaffolded_dirs", std::move(scaffolded)}, {"defaults_written", std::move(written)}, {"mcp_status", std::move(status)}};
}

void record_install_status(shell::App& app, std::string_view pack_id, std::string_view pack_name, const nlohmann::json& result) {
    std::string result_json;
    try {
        result_json = result.dump();
    } catch (const nlohmann::json::exception&) {
        // Stored as empty text: the row still says the pack is installed.
    }
    std::string installed_at = rt::now_text();
    auto state = db::try_db_state(app);
    if (!state) return;
    auto conn = state->lock();
    auto stmt = db::Statement::prepare(conn, STATUS_UPSERT);
    if (!stmt) return;
    if (!stmt->bind_text(1, pack_id) || !stmt->bind_text(2, pack_name) || !stmt->bind_text(3, "complete") ||
        !stmt->bind_text(4, installed_at) || !stmt->bind_null(5) || !stmt->bind_text(6, result_json))
        return;
    (void)stmt->step();  // a failing statement leaves the row as it was; the install stands
}

Result<SkillPackManifest> install_pack_file(shell::App& app, const fs::path& file) {
    if (!util::path_exists(file)) return fail("File does not exist");
    auto text = text::read_file(file);
    if (!text) return fail(fmt::format("Failed to read .qirpack file: {}", text.error()));

    std::string document;
    if (auto signed_pack = parse_signed_pack(*text)) {
        auto report = verify_signed_pack(*signed_pack);
        if (!report.valid) return fail(fmt::format("Refused tampered QIRPack: {}", report.message));
        document = std::move(signed_pack->content);
    } else {
        document = std::move(*text);
    }

    auto content = parse_pack_content(document);
    if (!content) return fail(fmt::format("Invalid .qirpack file: {}", content.error()));
    TRY_VOID(validate_pack_content(*content));
    std::string id = TRY(sanitize_id(content->manifest.id));
    TRY_VOID(write_pack_folder(app, *content, id, true));

    const SkillPackManifest& manifest = content->manifest;
    if (!manifest.on_install) {
        record_install_status(app, id, manifest.name, {{"note", NO_HOOK_NOTE}});
    } else {
        nlohmann::json report = run_install_hook(app, *manifest.on_install);
        record_install_status(app, id, manifest.name, report);
        app.emit(std::string(INSTALLED_EVENT), nlohmann::json{{"pack_id", id}, {"pack_name", manifest.name}, {"install_result", report}});
    }
    shell::spawn_holding(app, [required = manifest.required_mcp_servers, optional = manifest.optional_mcp_servers](shell::App& app) {
        mcp::install_bundled_for_pack(app, required, optional);
    });
    index_pack(app, id);
    return read_manifest(app, id);
}

}  // namespace qir::skills
