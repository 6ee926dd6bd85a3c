#pragma once
// The pack folder's writers and its lock, shared by the skill-pack sources (not part of the
// module's surface).
#include "packs/skills.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qir::skills::folder {

// "manifest.json" and "commands.json" in `folder`, each written beside and renamed into
// place; the messages are those of write_manifest and write_commands.
Result<void> write_manifest_at(const std::filesystem::path& folder, const SkillPackManifest& manifest);
Result<void> write_commands_at(const std::filesystem::path& folder, const std::vector<SkillCommand>& commands);

// One lock per pack id, held by every read-change-write of that pack's files and by the
// pack-folder writer while it fills and swaps the folder, so that an edit is never lost
// between a read and a write and never lands in a folder that is being replaced. Taken
// before the database lock, never while holding it, and never two at once.
class PackLock {
public:
    explicit PackLock(std::shared_ptr<std::mutex> mutex) : m_mutex(std::move(mutex)), m_hold(*m_mutex) {}

private:
    std::shared_ptr<std::mutex> m_mutex;  // kept alive while held
    std::unique_lock<std::mutex> m_hold;
};
PackLock lock_pack(std::string_view pack_id);

// Fills a fresh staging folder with `fill` and moves it into place as the pack `folder_id`
// (an existing folder is exchanged in one step, or with `replace` false left alone and the
// write refused), all under the pack's lock. A failure removes the staging folder and keeps
// the installed pack.
using FolderFiller = std::function<Result<void>(const std::filesystem::path& staging)>;
Result<void> write_staged(shell::App& app, std::string_view folder_id, bool replace, const FolderFiller& fill);

}  // namespace qir::skills::folder
