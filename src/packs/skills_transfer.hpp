#pragma once
// Moving packs in and out of the store: export (plain and signed), the signature check of a
// file, the preview, deletion, and the import of a folder of packs. Links are never
// followed out of a folder being imported: a link to a private file must not become context
// that goes into hosted prompts.
#include "packs/skills.hpp"

namespace qir::skills {

// The pack's file form into `dest`, written beside it and renamed, so a failed export keeps
// an earlier file.
Result<void> export_pack(shell::App& app, std::string_view pack_id, const std::filesystem::path& dest);
// The pack signed with the device key (`signer` or DEFAULT_SIGNER), written as export_pack does.
Result<void> export_pack_signed(shell::App& app, std::string_view pack_id, const std::filesystem::path& dest,
                                std::optional<std::string> signer);
// The signature report of a file; a file that is no signed archive (pack or not) is reported
// unsigned.
Result<PackSignatureReport> verify_pack_file(const std::filesystem::path& file);
// An unsigned pack file read and checked against the limits; nothing is written.
Result<SkillPackContent> preview_pack(const std::filesystem::path& file);
// Removes the pack's folder (a link in its place is removed as a link) and its index entries.
// A pack that does not exist is no failure.
Result<void> delete_pack(shell::App& app, std::string_view pack_id);
// The pack files, zip bundles and unpacked pack folders of a folder, in that order. Links
// are never followed: a link is skipped with a warning.
Result<std::vector<SkillPackManifest>> import_directory(shell::App& app, const std::filesystem::path& folder);

}  // namespace qir::skills
