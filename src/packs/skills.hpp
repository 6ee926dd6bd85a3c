#pragma once
// Skill packs: the pack records and their JSON forms, the pack folder store with its naming
// rules, the listing, whole packs and signed archives, the limits a whole pack must meet,
// installation, and the pack search index.
//
// A pack is a folder "skill-packs/<id>" in the application data folder holding
// "manifest.json", "index.md", "commands.json", "procedures/<procedure id>.json" and
// "context/<file name>". Records are read strictly (unknown keys skipped, a repeated key or
// a missing required key refused, trailing text refused, every failure naming line and
// column) and written with their fields in declaration order.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::skills {

// ---- records ----

struct PackPermissions {
    std::vector<std::string> allowed_tools;
    std::vector<std::string> denied_tools;
    double max_spend_usd = 0.0;
    std::vector<std::string> file_roots;
};

struct DefaultFile {
    std::string path;
    std::string content;
};

// The set-up run once after a pack is installed; paths may hold "<workspace>".
struct InstallHook {
    std::vector<std::string> scaffold_dirs;
    std::vector<DefaultFile> default_files;
};

struct SkillPackManifest {
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    std::string author;
    std::vector<std::string> tags;
    std::string category;
    std::optional<std::string> pack_type;
    std::string icon;
    std::string created_at;
    std::string updated_at;
    std::vector<std::string> required_mcp_servers;
    std::vector<std::string> optional_mcp_servers;
    std::uint64_t procedure_count = 0;
    std::uint64_t context_file_count = 0;
    bool always_loaded = false;
    std::optional<InstallHook> on_install;
    std::optional<PackPermissions> permissions;
    // A project preset, kept uninterpreted as the compact JSON text of the value; an
    // explicit null reads as none, and none leaves the key out when written.
    std::optional<std::string> kestrum_preset;
};

struct StepValidation {
    std::optional<std::string> output_contains;
    std::optional<std::string> output_not_contains;
    std::optional<std::string> file_exists;
};

struct ProcedureStep {
    std::string action;
    std::string server_id;
    std::string tool_name;
    // The tool's arguments, any JSON value, kept as its compact JSON text.
    std::string parameters = "null";
    std::string description;
    std::optional<StepValidation> validate;
};

struct Procedure {
    std::string id;
    std::string name;
    std::string description;
    std::string trigger;
    std::vector<ProcedureStep> steps;
    std::string created_at;
    std::string updated_at;
};

struct SkillCommand {
    std::string trigger;
    std::string procedure_id;
    std::string description;
};

struct ContextFile {
    std::string filename;
    std::string content;
};

// A whole pack as one document (the body of a ".qirpack" file and of stored versions).
struct SkillPackContent {
    SkillPackManifest manifest;
    std::string index;
    std::vector<Procedure> procedures;
    std::vector<SkillCommand> commands;
    std::vector<ContextFile> context_files;
};

inline constexpr std::string_view SIGNED_FORMAT = "qirpack-signed-v1";
inline constexpr std::string_view DEFAULT_SIGNER = "QIR (this device)";

// A signed ".qirpack" file. The signature covers the canonical text of the content value
// (signing::json_bytes), which is kept here as that text; signer and signed_at are not covered.
struct SignedQirPack {
    std::string format;
    std::string content;  // the content value's canonical text
    std::string signature;  // 128 lowercase hex characters
    std::string public_key;  // 64 lowercase hex characters
    std::string signer;
    std::string signed_at;
};

// The outcome of checking a signed archive.
struct PackSignatureReport {
    bool is_signed = false;  // "signed"
    bool valid = false;
    std::string signer;
    std::string public_key;
    std::string message;
    // True when the archive's key is this device's own. Only then does the message vouch for
    // the signer's name, since the name is not covered by the signature.
    bool device_key = false;
};

// ---- JSON forms ----

// Readers take the whole text; a failure is the reader's description with its position.
Result<SkillPackManifest> parse_manifest(std::string_view text);
Result<Procedure> parse_procedure(std::string_view text);
// The text is a commands file {"commands": [...]}; the bare list is returned.
Result<std::vector<SkillCommand>> parse_commands(std::string_view text);
Result<SkillPackContent> parse_pack_content(std::string_view text);

// The pretty forms of the pack-folder files (two-space indentation, no final newline).
Result<std::string> manifest_to_json(const SkillPackManifest& manifest);
// The manifest's fields in declaration order, as the interface receives a listed pack.
Result<nlohmann::ordered_json> manifest_to_value(const SkillPackManifest& manifest);
Result<std::string> procedure_to_json(const Procedure& procedure);
// The pretty form of {"commands": [...]}.
Result<std::string> commands_to_json(const std::vector<SkillCommand>& commands);
// The compact form of a whole pack (no whitespace, members in declaration order).
Result<std::string> serialize_pack_content(const SkillPackContent& content);

// ---- folder store ----
//
// Every path below joins exactly one plain component to a folder: an id or a file name that
// its naming rule would change or refuse (empty, ".", "..", a separator, a NUL) is refused
// with that rule's text before any path is formed, since ids reach these operations from the
// interface and from models.

// "<data folder>/skill-packs" ("skill-packs" in the working folder when the data folder is
// unknown), created when missing; a failure to create it is left to later reads and writes.
std::filesystem::path packs_dir(shell::App& app);
// The folder of one pack (not created).
Result<std::filesystem::path> pack_dir(shell::App& app, std::string_view pack_id);
// The pack's "procedures" folder, created with its parents when missing (a failure to
// create it is left to later reads and writes).
Result<std::filesystem::path> procedures_dir(shell::App& app, std::string_view pack_id);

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

inline constexpr std::size_t MAX_NAME_BYTES = 100;
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 500;
inline constexpr std::size_t MAX_INDEX_BYTES = 10000;
inline constexpr std::size_t MAX_PROCEDURES = 50;
inline constexpr std::size_t MAX_CONTEXT_FILES = 20;
inline constexpr std::size_t MAX_STEPS = 20;
inline constexpr std::size_t MAX_CONTEXT_FILE_BYTES = 50000;

// The limits of the pack format; the first one broken is the failure.
Result<void> validate_pack_content(const SkillPackContent& content);

// ---- listing ----

// The display category of a manifest whose own category is empty ("Torvan", a tag group,
// a part of the id, else "Other").
std::string display_category(const SkillPackManifest& manifest);
// Every pack folder's manifest, read afresh, with a display category where its own is empty,
// without `kestrum_preset`, sorted by name in byte order (stable). A folder without a
// readable manifest is left out; only an unreadable root fails.
Result<std::vector<SkillPackManifest>> list_packs(shell::App& app);

// ---- whole packs and signed archives ----

// The pack folder as one document; only a missing folder or an unreadable manifest fail,
// other unreadable parts are left out.
Result<SkillPackContent> load_pack_content(shell::App& app, std::string_view pack_id);
// Nothing when the text is no signed archive (not JSON, another format, a member missing or
// of the wrong kind); callers then treat it as an unsigned document.
std::optional<SignedQirPack> parse_signed_pack(std::string_view text);
// Never fails: anything that does not check out is `valid` false.
PackSignatureReport verify_signed_pack(const SignedQirPack& pack);

// ---- installation ----

// Installs a ".qirpack" file, plain or signed: checks, validates, writes the pack folder,
// runs the hook, records the status, announces a hooked pack, starts the bundled-server
// installation and refreshes the index. A failure before the new folder is complete leaves
// the installed pack, its status row and its index entry as they were.
Result<SkillPackManifest> install_pack_file(shell::App& app, const std::filesystem::path& file);
// Writes the document as the pack folder `folder_id` (the manifest's id set to it): built
// beside the root's packs and moved into place only when complete. With `replace` false an
// existing folder is left alone and the write fails.
Result<void> write_pack_folder(shell::App& app, const SkillPackContent& content, std::string_view folder_id, bool replace);
// The hook report {"scaffolded_dirs", "defaults_written", "mcp_status"}. Only entries that
// start with "<workspace>/", hold no ".." and stay inside the workspace folder once links are
// followed are carried out; the others are skipped with a warning.
nlohmann::json run_install_hook(shell::App& app, const InstallHook& hook);
// Upserts the pack's `pack_install_status` row as "complete"; every failure is ignored.
void record_install_status(shell::App& app, std::string_view pack_id, std::string_view pack_name, const nlohmann::json& result);
// True when the path's metadata can be read (links followed).
bool path_exists(const std::filesystem::path& path);

// ---- index and catalogue ----

// Refreshes one pack's row of `pack_index` and its full-text entry from its folder. Reports
// nothing: an unreadable manifest or a missing database leaves the index as it was.
void index_pack(shell::App& app, std::string_view pack_id);

// Tells the interface ("skill-packs-updated", the count as payload) that packs changed.
Result<void> emit_packs_updated(shell::App& app, std::uint64_t count);

// Installs newer packs from the content server's catalogue; the number of packs updated.
// Runs on the caller's task.
Result<std::uint64_t> sync_from_cdn(shell::App& app);

}  // namespace qir::skills
