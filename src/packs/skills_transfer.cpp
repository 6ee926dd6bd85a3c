#include "packs/skills_transfer.hpp"

#include "core/fd.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "packs/skills_archive.hpp"
#include "packs/skills_bundle.hpp"
#include "packs/skills_folder.hpp"
#include "packs/skills_format.hpp"
#include "packs/skills_index.hpp"
#include "packs/skills_install.hpp"
#include "packs/skills_store.hpp"
#include "packs/skills_text.hpp"
#include "rt/runtime.hpp"
#include "storage/db.hpp"
#include "storage/signing.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::skills {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG = "qir_desktop_lib::skills";

constexpr const char* UNSIGNED_MESSAGE = "This QIRPack is unsigned — install only if you trust the source.";
constexpr const char* STORE_AS_SOURCE =
    "Packs cannot be imported from the skill-pack store itself: choose a folder outside it.";
constexpr const char* LINK_SKIPPED = "Skipped {}: it is a link, and links are not followed when packs are imported";

// Exports are files the user passes on: readable like any document they save.
constexpr mode_t EXPORT_MODE = 0644;

std::string os_error() { return std::strerror(errno); }

Result<void> write_export(const fs::path& dest, std::string_view text, const char* failure) {
    if (auto written = fs_atomic::write_export(dest, text, EXPORT_MODE); !written) return fail(fmt::format(fmt::runtime(failure), written.error()));
    return {};
}

// A regular file copied without following a link at its own name (a link swapped in after
// the listing is refused by the open).
Result<void> copy_file_no_follow(const fs::path& from, const fs::path& to) {
    fd::Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) return fail(fmt::format("{}: {}", from.string(), os_error()));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", from.string()));
    fd::Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (out.fd < 0) return fail(fmt::format("{}: {}", to.string(), os_error()));
    char buffer[65536];
    for (;;) {
        auto n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("{}: {}", from.string(), os_error()));
        if (n == 0) break;
        if (!fd::write_all(out.fd, std::string_view(buffer, static_cast<std::size_t>(n))))
            return fail(fmt::format("{}: {}", to.string(), os_error()));
    }
    if (::close(out.release()) != 0) return fail(fmt::format("{}: {}", to.string(), os_error()));
    return {};
}

// Copies folders and regular files; a link is left out with a warning, and so is anything
// else (a pipe or a device would block the copy or mean nothing in a pack). The first
// failure is returned.
Result<void> copy_dir_no_links(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return fail(fmt::format("{}: {}", to.string(), ec.message()));
    auto entries = list_folder(from);
    if (!entries) return fail(fmt::format("{}: {}", from.string(), entries.error()));
    for (const auto& entry : *entries) {
        fs::path target = to / entry.filename();
        switch (own_type(entry)) {
            case fs::file_type::directory: TRY_VOID(copy_dir_no_links(entry, target)); break;
            case fs::file_type::regular: TRY_VOID(copy_file_no_follow(entry, target)); break;
            case fs::file_type::symlink: log::warn(LOG, LINK_SKIPPED, qir::text::debug_quoted(entry.native())); break;
            default: log::warn(LOG, "Skipped {}: it is not a regular file", qir::text::debug_quoted(entry.native()));
        }
    }
    return {};
}

// The cleaned id of an unpacked pack folder: the text member "id" of its "manifest.json"
// (a real file, not a link); nothing when any of it is missing or unreadable.
std::optional<std::string> unpacked_pack_id(const fs::path& folder) {
    fs::path manifest = folder / "manifest.json";
    if (own_type(manifest) != fs::file_type::regular) return std::nullopt;
    auto text = text::read_file(manifest);
    if (!text) return std::nullopt;
    auto value = json_depth::parse(*text);
    if (!value.is_object()) return std::nullopt;
    auto id = json_member::text(value, "id");
    if (!id) return std::nullopt;
    auto cleaned = sanitize_id(*id);
    if (!cleaned) return std::nullopt;
    return *cleaned;
}

// True when `folder` is the pack store or lies inside it, where a pack folder would be its
// own destination.
bool inside_store(shell::App& app, const fs::path& folder) {
    std::error_code ec;
    fs::path store = fs::weakly_canonical(packs_dir(app), ec);
    if (ec) return false;
    fs::path chosen = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    fs::path relative = chosen.lexically_relative(store);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

Result<void> export_pack(shell::App& app, std::string_view pack_id, const fs::path& dest) {
    SkillPackContent content;
    {
        folder::PackLock guard = folder::lock_pack(TRY(plain_id(pack_id)));
        content = TRY(load_pack_content(app, pack_id));
    }
    auto text = pack_file_text(content);
    if (!text) return fail(fmt::format("Failed to serialize pack: {}", text.error()));
    return write_export(dest, *text, "Failed to write .qirpack file: {}");
}

Result<void> export_pack_signed(shell::App& app, std::string_view pack_id, const fs::path& dest, std::optional<std::string> signer) {
    SkillPackContent content;
    {
        folder::PackLock guard = folder::lock_pack(TRY(plain_id(pack_id)));
        content = TRY(load_pack_content(app, pack_id));
    }
    auto value = TRY(pack_content_to_json(content));
    auto key = TRY(signing::device_signing_key());
    std::string signed_at = rt::now_text();
    auto pack = TRY(sign_pack_content(value, key, signer.value_or(std::string(DEFAULT_SIGNER)), std::move(signed_at)));
    auto text = signed_pack_text(pack);
    if (!text) return fail(fmt::format("Failed to write signed QIRPack: {}", text.error()));
    return write_export(dest, *text, "Failed to write signed QIRPack: {}");
}

Result<PackSignatureReport> verify_pack_file(const fs::path& file) {
    auto text = text::read_file(file);
    if (!text) return fail(fmt::format("Failed to read file: {}", text.error()));
    if (auto pack = parse_signed_pack(*text)) return verify_signed_pack(*pack);
    PackSignatureReport report;
    report.message = UNSIGNED_MESSAGE;
    return report;
}

Result<SkillPackContent> preview_pack(const fs::path& file) {
    if (!util::path_exists(file)) return fail("File does not exist");
    auto text = text::read_file(file);
    if (!text) return fail(fmt::format("Failed to read file: {}", text.error()));
    auto content = parse_pack_content(*text);
    if (!content) return fail(fmt::format("Invalid .qirpack file: {}", content.error()));
    TRY_VOID(validate_pack_content(*content));
    return std::move(*content);
}

Result<void> delete_pack(shell::App& app, std::string_view pack_id) {
    fs::path dir = TRY(pack_dir(app, pack_id));
    {
        folder::PackLock guard = folder::lock_pack(pack_id);
        if (util::exists_no_follow(dir)) {
            // Moved out of the listing in one step first, so the pack is there whole or gone;
            // remove_all then removes a link as a link and never follows one inside.
            fs::path aside = dir.parent_path() / fmt::format(".deleting-{}-{}", pack_id, util::random_hex(6));
            if (::rename(dir.c_str(), aside.c_str()) != 0)
                return fail(fmt::format("Failed to delete skill pack '{}': {}", pack_id, os_error()));
            std::error_code ec;
            fs::remove_all(aside, ec);
            if (ec) return fail(fmt::format("Failed to delete skill pack '{}': {}", pack_id, ec.message()));
        }
    }
    // Search and trigger phrases must stop offering a pack that is gone.
    unindex_pack(app, pack_id);
    return {};
}

Result<std::vector<SkillPackManifest>> import_directory(shell::App& app, const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return fail("Path is not a directory");
    if (inside_store(app, folder)) return fail(STORE_AS_SOURCE);
    auto first = list_folder(folder);
    if (!first) return fail(fmt::format("Failed to read directory: {}", first.error()));

    std::vector<SkillPackManifest> imported;
    for (const auto& entry : *first) {
        std::string name = qir::text::debug_quoted(entry.filename().native());
        auto type = own_type(entry);
        if (type == fs::file_type::symlink) {
            log::warn(LOG, LINK_SKIPPED, name);
            continue;
        }
        if (type != fs::file_type::regular) continue;
        if (entry.extension() == ".zip") {
            auto bundle = import_zip_bundle(app, entry);
            if (!bundle) log::warn(LOG, "Failed to import zip {}: {}", name, bundle.error());
            else imported.insert(imported.end(), std::make_move_iterator(bundle->begin()), std::make_move_iterator(bundle->end()));
        } else if (entry.extension() == ".qirpack") {
            auto manifest = install_pack_file(app, entry);
            if (!manifest) log::warn(LOG, "Failed to import {}: {}", name, manifest.error());
            else imported.push_back(std::move(*manifest));
        }
    }

    auto second = list_folder(folder);
    if (!second) return fail(fmt::format("Failed to re-read directory: {}", second.error()));
    for (const auto& entry : *second) {
        if (own_type(entry) != fs::file_type::directory) continue;  // links were told about above
        auto id = unpacked_pack_id(entry);
        if (!id) continue;
        // Copied beside the store and exchanged with the installed folder in one step, so a
        // copy that fails part-way keeps the installed pack.
        auto copied = folder::write_staged(app, *id, /*replace=*/true, [&](const fs::path& staging) { return copy_dir_no_links(entry, staging); });
        if (!copied) {
            log::warn(LOG, "Failed to import pack {}: {}", *id, copied.error());
            continue;
        }
        if (auto manifest = read_manifest(app, *id)) imported.push_back(std::move(*manifest));
    }
    log::info(LOG, "Imported {} skill packs from {}", imported.size(), qir::text::debug_quoted(folder.native()));
    return imported;
}

}  // namespace qir::skills
