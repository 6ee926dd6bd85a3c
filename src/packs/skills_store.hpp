#pragma once
// The pack folder store, its per-pack locks, its naming rules, the pack limits and the
// catalogue hooks.
#include "packs/skills.hpp"

namespace qir::skills {

// "<data folder>/skill-packs" ("skill-packs" in the working folder when the data folder is
// unknown), created when missing; a failure to create it is left to later reads and writes.
std::filesystem::path packs_dir(shell::App& app);
// The folder of one pack (not created).
Result<std::filesystem::path> pack_dir(shell::App& app, std::string_view pack_id);
// The pack's "procedures" folder, created with its parents when missing (a failure to
// create it is left to later reads and writes); made_subfolder's failure when it is a link.
Result<std::filesystem::path> procedures_dir(shell::App& app, std::string_view pack_id);

// A folder inside a pack ("procedures", "context") when it is the pack's own: none when
// nothing is there, or when a link (which may lead out of the pack) or something other than a
// folder stands at its name.
std::optional<std::filesystem::path> own_subfolder(const std::filesystem::path& pack, std::string_view name);
// The same folder, made with its parents when missing, for a write into it; a failure when a
// link or something other than a folder stands at its name.
Result<std::filesystem::path> made_subfolder(const std::filesystem::path& pack, std::string_view name);
// Whether a manifest's id can name a pack folder at all: one component, never "." or "..". An
// id such as "../../../etc" would send the calls made with it out of the store.
bool id_is_one_component(std::string_view manifest_id);

Result<SkillPackManifest> read_manifest(shell::App& app, std::string_view pack_id);
// Into the folder of the manifest's own id, which must exist (it is not created).
Result<void> write_manifest(shell::App& app, const SkillPackManifest& manifest);
Result<std::vector<SkillCommand>> read_commands(shell::App& app, std::string_view pack_id);
Result<void> write_commands(shell::App& app, std::string_view pack_id, const std::vector<SkillCommand>& commands);

// A pack id from a pack name: lower-cased, every character that is not a letter or a number
// becomes "-", runs of "-" collapse, and "-" is trimmed from both ends. May be empty.
std::string slugify(std::string_view name);
// Keeps letters, digits, "-" and "_"; the result must be 1 to 64 bytes, else
// "Invalid ID: '{}'" with the id as given.
Result<std::string> sanitize_id(std::string_view id);
// Drops separators, ".." and NULs, trims, drops leading dots; "Invalid filename" when
// nothing is left, "Filename too long" past 100 bytes.
Result<std::string> sanitize_filename(std::string_view name);
// The id or file name unchanged when its rule leaves it as it is; else the rule's text
// ("Invalid filename" for a name the rule would change).
Result<std::string> plain_id(std::string_view id);
Result<std::string> plain_filename(std::string_view name);

// The limits of the pack format; the first one broken is the failure.
Result<void> validate_pack_content(const SkillPackContent& content);

// Tells the interface ("skill-packs-updated", the count as payload) that packs changed.
Result<void> emit_packs_updated(shell::App& app, std::uint64_t count);

// Removes the copies that writes left in the packs' folders (a pack folder, its "procedures"
// and "context") when the process was killed before their rename: files and links only, by
// their own names. Only while nothing writes packs; the number removed.
std::size_t remove_stale_temporaries(shell::App& app);

// The entry's own kind: a link is a link, never what it points to.
std::filesystem::file_type own_type(const std::filesystem::path& path);
// The entries of a folder in listing order, or the system's error text.
Result<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);
// Appends the path of every pack file (extension exactly "qirpack") under `folder`, depth
// first in listing order, without following links.
void collect_pack_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

}  // namespace qir::skills
