#include "packs/skills_store.hpp"

#include "core/locked.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/preset/reader.hpp"

#include "core/fd.hpp"
#include "packs/skills_folder.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_text.hpp"
#include "shell/app.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <map>

namespace qir::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_ID_BYTES = 64;
constexpr std::size_t MAX_FILENAME_BYTES = 100;

constexpr const char* INVALID_FILENAME = "Invalid filename";
constexpr const char* SUBFOLDER_LINK = "{} is a link, and a pack's folders are never followed out of it";
constexpr const char* SUBFOLDER_NOT_FOLDER = "{} is not a folder";

// The lock of every pack id that someone holds or waits for; an entry nobody holds any
// more is dropped the next time a lock is handed out.
Locked<std::map<std::string, std::weak_ptr<std::mutex>, std::less<>>>& pack_locks() {
    static Locked<std::map<std::string, std::weak_ptr<std::mutex>, std::less<>>> locks;
    return locks;
}

}  // namespace

namespace folder {

PackLock lock_pack(std::string_view pack_id) {
    std::shared_ptr<std::mutex> mutex;
    {
        auto locks = pack_locks().lock();  // released before the pack's own lock is waited for
        std::erase_if(*locks, [](const auto& entry) { return entry.second.expired(); });
        auto found = locks->find(pack_id);
        if (found != locks->end()) mutex = found->second.lock();
        if (!mutex) {
            mutex = std::make_shared<std::mutex>();
            locks->insert_or_assign(std::string(pack_id), mutex);
        }
    }
    return PackLock(std::move(mutex));
}

Result<void> write_manifest_at(const fs::path& folder, const SkillPackManifest& manifest) {
    auto text = manifest_to_json(manifest);
    if (!text) return fail(fmt::format("Failed to serialize manifest: {}", text.error()));
    if (auto written = text::replace_file(folder / "manifest.json", *text); !written)
        return fail(fmt::format("Failed to write manifest: {}", written.error()));
    return {};
}

Result<void> write_commands_at(const fs::path& folder, const std::vector<SkillCommand>& commands) {
    auto text = commands_to_json(commands);
    if (!text) return fail(fmt::format("Failed to serialize commands: {}", text.error()));
    if (auto written = text::replace_file(folder / "commands.json", *text); !written)
        return fail(fmt::format("Failed to write commands.json: {}", written.error()));
    return {};
}

}  // namespace folder

fs::path packs_dir(shell::App& app) {
    const fs::path& data = app.paths().data_dir;
    fs::path root = data.empty() ? fs::path("skill-packs") : data / "skill-packs";
    // Made 0700, and a root of older builds narrowed to it: nobody else may reach the packs.
    if (!fd::ensure_private_dir(root)) {
        std::error_code ec;
        fs::create_directories(root, ec);
    }
    return root;
}

Result<fs::path> pack_dir(shell::App& app, std::string_view pack_id) {
    auto id = TRY(plain_id(pack_id));
    return packs_dir(app) / id;
}

Result<fs::path> procedures_dir(shell::App& app, std::string_view pack_id) {
    return made_subfolder(TRY(pack_dir(app, pack_id)), "procedures");
}

std::optional<fs::path> own_subfolder(const fs::path& pack, std::string_view name) {
    fs::path folder = pack / name;
    if (own_type(folder) != fs::file_type::directory) return std::nullopt;
    return folder;
}

Result<fs::path> made_subfolder(const fs::path& pack, std::string_view name) {
    fs::path folder = pack / name;
    std::error_code ec;
    if (own_type(folder) == fs::file_type::not_found) fs::create_directories(folder, ec);  // a failure shows in the use
    auto type = own_type(folder);
    if (type == fs::file_type::symlink) return fail(fmt::format(SUBFOLDER_LINK, folder.string()));
    if (type != fs::file_type::directory && type != fs::file_type::not_found) return fail(fmt::format(SUBFOLDER_NOT_FOLDER, folder.string()));
    return folder;
}

bool id_is_one_component(std::string_view manifest_id) {
    return !manifest_id.empty() && manifest_id != "." && manifest_id != ".." && manifest_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<SkillPackManifest> read_manifest(shell::App& app, std::string_view pack_id) {
    fs::path dir = TRY(pack_dir(app, pack_id));
    auto text = text::read_file(dir / "manifest.json");
    if (!text) return fail(fmt::format("Failed to read manifest for '{}': {}", pack_id, text.error()));
    auto manifest = parse_manifest(*text);
    if (!manifest) return fail(fmt::format("Failed to parse manifest for '{}': {}", pack_id, manifest.error()));
    return manifest;
}

Result<void> write_manifest(shell::App& app, const SkillPackManifest& manifest) {
    return folder::write_manifest_at(TRY(pack_dir(app, manifest.id)), manifest);
}

Result<std::vector<SkillCommand>> read_commands(shell::App& app, std::string_view pack_id) {
    fs::path dir = TRY(pack_dir(app, pack_id));
    auto text = text::read_file(dir / "commands.json");
    if (!text) return fail(fmt::format("Failed to read commands.json: {}", text.error()));
    auto commands = parse_commands(*text);
    if (!commands) return fail(fmt::format("Failed to parse commands.json: {}", commands.error()));
    return commands;
}

Result<void> write_commands(shell::App& app, std::string_view pack_id, const std::vector<SkillCommand>& commands) {
    return folder::write_commands_at(TRY(pack_dir(app, pack_id)), commands);
}

std::string slugify(std::string_view name) {
    std::string lowered = unicode::to_lower(name);
    std::string slug;
    for (std::size_t pos = 0; pos < lowered.size();) {
        std::size_t start = pos;
        auto cp = unicode::next_code_point(lowered, pos);
        if (cp && text::is_alphanumeric(*cp)) {
            slug.append(lowered, start, pos - start);
        } else if (!slug.empty() && slug.back() != '-') {
            slug.push_back('-');  // a run collapses, and nothing leads
        }
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

Result<std::string> sanitize_id(std::string_view id) {
    std::string kept;
    for (std::size_t pos = 0; pos < id.size();) {
        std::size_t start = pos;
        auto cp = unicode::next_code_point(id, pos);
        if (!cp) continue;  // bytes that are no character are dropped like any other
        if (*cp == '-' || *cp == '_' || text::is_alphanumeric(*cp)) kept.append(id.substr(start, pos - start));
    }
    if (kept.empty() || kept.size() > MAX_ID_BYTES) return fail(fmt::format("Invalid ID: '{}'", id));
    return kept;
}

Result<std::string> sanitize_filename(std::string_view name) {
    std::string cleaned(name);
    cleaned = qir::text::replace_all(std::move(cleaned), "\\", "");
    cleaned = qir::text::replace_all(std::move(cleaned), "/", "");
    cleaned = qir::text::replace_all(std::move(cleaned), "..", "");
    cleaned = qir::text::replace_all(std::move(cleaned), std::string_view("\0", 1), "");
    std::string_view trimmed = unicode::trim_white_space(cleaned);
    // Trimming comes first, so a blank uncovered by dropping the dots stays.
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    if (trimmed.empty()) return fail(INVALID_FILENAME);
    if (trimmed.size() > MAX_FILENAME_BYTES) return fail("Filename too long");
    return std::string(trimmed);
}

Result<std::string> plain_id(std::string_view id) {
    auto cleaned = TRY(sanitize_id(id));
    if (cleaned != id) return fail(fmt::format("Invalid ID: '{}'", id));
    return cleaned;
}

Result<std::string> plain_filename(std::string_view name) {
    auto cleaned = TRY(sanitize_filename(name));
    if (cleaned != name) return fail(INVALID_FILENAME);
    return cleaned;
}

Result<void> validate_pack_content(const SkillPackContent& content) {
    const SkillPackManifest& m = content.manifest;
    TRY_VOID(sanitize_id(m.id));
    if (unicode::trim_white_space(m.name).empty() || m.name.size() > MAX_NAME_BYTES) return fail("Pack name must be 1-100 characters");
    if (m.description.size() > MAX_DESCRIPTION_BYTES) return fail("Pack description too long (max 500 chars)");
    if (content.index.size() > MAX_INDEX_BYTES) return fail(fmt::format("Index too large (max {} chars)", MAX_INDEX_BYTES));
    if (content.procedures.size() > MAX_PROCEDURES) return fail(fmt::format("Too many procedures (max {})", MAX_PROCEDURES));
    if (content.context_files.size() > MAX_CONTEXT_FILES)
        return fail(fmt::format("Too many context files (max {})", MAX_CONTEXT_FILES));
    for (const auto& procedure : content.procedures) {
        TRY_VOID(sanitize_id(procedure.id));
        if (procedure.steps.size() > MAX_STEPS)
            return fail(fmt::format("Procedure '{}' has too many steps (max {})", procedure.id, MAX_STEPS));
    }
    if (m.kestrum_preset) TRY_VOID(kestrum::preset::parse_preset(*m.kestrum_preset));
    for (const auto& file : content.context_files) {
        TRY_VOID(sanitize_filename(file.filename));
        if (file.content.size() > MAX_CONTEXT_FILE_BYTES)
            return fail(fmt::format("Context file '{}' too large (max {} chars)", file.filename, MAX_CONTEXT_FILE_BYTES));
    }
    return {};
}

Result<void> emit_packs_updated(shell::App& app, std::uint64_t count) {
    app.emit("skill-packs-updated", nlohmann::json(count));
    return {};
}

fs::file_type own_type(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

Result<std::vector<fs::path>> list_folder(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(ec.message());
        out.push_back(it->path());
    }
    return out;
}

std::size_t remove_stale_temporaries(shell::App& app) {
    std::size_t removed = 0;
    auto leftovers_in = [&](const fs::path& folder) {
        if (own_type(folder) != fs::file_type::directory) return;
        auto entries = list_folder(folder);
        if (!entries) return;
        for (const auto& entry : *entries) {
            auto type = own_type(entry);
            if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
            if (!text::is_replace_temporary(entry.filename().native())) continue;
            std::error_code ec;
            if (fs::remove(entry, ec)) ++removed;
        }
    };
    auto packs = list_folder(packs_dir(app));
    if (!packs) return removed;
    for (const auto& pack : *packs) {
        if (own_type(pack) != fs::file_type::directory) continue;
        leftovers_in(pack);
        leftovers_in(pack / "procedures");
        leftovers_in(pack / "context");
    }
    return removed;
}

void collect_pack_files(const fs::path& folder, std::vector<fs::path>& files) {
    auto entries = list_folder(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        auto type = own_type(entry);
        if (type == fs::file_type::directory) {
            collect_pack_files(entry, files);
        } else if (type != fs::file_type::symlink && entry.extension() == ".qirpack" &&
                   unicode::valid_utf8(entry.filename().native())) {
            files.push_back(entry);
        }
    }
}

}  // namespace qir::skills
