#pragma once
// Skill packs: the pack records and their JSON forms, the pack folder store with its naming
// rules, authoring and the pinned packs, the listing, whole packs and signed archives, the
// limits a whole pack must meet, installation, moving packs in and out (export, preview,
// zip bundles, folders, deletion), the pack search index, run statistics and versions.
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

struct sqlite3;

namespace qir::shell {
class App;
}

namespace qir::signing {
class SigningKey;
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
    // A project preset, kept uninterpreted as the JSON text of the value as written (so the
    // preset check still sees a repeated member); an explicit null reads as none, and none
    // leaves the key out when written.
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
// A whole pack with its members in declaration order at every level, as the interface
// receives a loaded pack.
Result<nlohmann::ordered_json> pack_content_to_value(const SkillPackContent& content);
// The file form of a whole pack (the body of an unsigned ".qirpack" file): the same members,
// indented by two spaces.
Result<std::string> pack_file_text(const SkillPackContent& content);
// The pack as a generic JSON value: members of every object in byte order of their names
// (the `content` of a signed archive).
Result<nlohmann::json> pack_content_to_json(const SkillPackContent& content);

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

// ---- authoring ----
//
// Every read-change-write of a pack's files holds that pack's lock (skills_folder.hpp), and
// every file is written beside its target and renamed over it.

inline constexpr std::size_t MAX_LOADED_PACKS = 5;

// The document of a new, empty pack named by the slug of `name` (version "1.0.0", created
// now, an index of the name and the description); "Name produces an empty slug" when the
// slug is empty. Nothing is written.
Result<SkillPackContent> new_pack_content(std::string_view name, std::string_view description, std::vector<std::string> tags);
// A new, empty pack as new_pack_content makes it. Built whole beside the store and moved in
// without replacing anything, so a failed create leaves no folder.
Result<SkillPackManifest> create_pack(shell::App& app, std::string_view name, std::string_view description,
                                      std::vector<std::string> tags);
// Adds or replaces "context/<filename>" and recounts the context files.
Result<void> write_context_file(shell::App& app, std::string_view pack_id, std::string_view filename, std::string_view content);
// Adds or replaces "procedures/<id>.json" and recounts the procedures. The pack as it was is
// first kept as the next `pack_versions` row, with its success rate (no database, no row;
// a failed snapshot never fails the save).
Result<void> save_procedure(shell::App& app, std::string_view pack_id, std::string_view procedure_json);
// Appends one trigger command (an existing one with the same trigger stays).
Result<void> add_command(shell::App& app, std::string_view pack_id, std::string_view trigger, std::string_view procedure_id,
                         std::string_view description);
// Replaces "index.md" and restamps the manifest; the pack must exist.
Result<void> update_index_text(shell::App& app, std::string_view pack_id, std::string_view content);
// The pinned packs: "pinned_skill_packs", else the older "loaded_skill_packs", each a JSON
// string holding a list of ids; anything else reads as an empty list.
Result<std::vector<std::string>> loaded_pack_ids(shell::App& app);
// Replaces the pinned list (at most MAX_LOADED_PACKS ids) under "pinned_skill_packs".
Result<void> set_loaded_pack_ids(shell::App& app, const std::vector<std::string>& ids);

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
// Signs the canonical text of the content value with `key`; callers pass the device key,
// DEFAULT_SIGNER unless someone is named, and the current time in RFC 3339 form.
Result<SignedQirPack> sign_pack_content(const nlohmann::json& content, const signing::SigningKey& key, std::string signer,
                                        std::string signed_at);
// A signed archive as its file holds it: the members in declaration order, two-space indentation.
Result<std::string> signed_pack_text(const SignedQirPack& pack);

// ---- moving packs in and out ----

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

// Bundles are read only this far: past any limit the import fails and writes no pack.
inline constexpr std::size_t BUNDLE_MAX_ENTRIES = 10'000;
inline constexpr std::uint64_t BUNDLE_MAX_ENTRY_BYTES = 16ull << 20;
inline constexpr std::uint64_t BUNDLE_MAX_TOTAL_BYTES = 256ull << 20;

// Every pack file of a zip bundle, at any depth, written into the store; the manifests read
// back, in the order written. Entries are extracted into a private temporary folder, which
// is removed whatever the outcome.
Result<std::vector<SkillPackManifest>> import_zip_bundle(shell::App& app, const std::filesystem::path& zip);
// The pack files, zip bundles and unpacked pack folders of a folder, in that order. Links
// are never followed: a link is skipped with a warning.
Result<std::vector<SkillPackManifest>> import_directory(shell::App& app, const std::filesystem::path& folder);
// Appends the path of every pack file (extension exactly "qirpack") under `folder`, depth
// first in listing order, without following links.
void collect_pack_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// ---- run statistics ----

struct PackRun {
    std::string id;
    std::string pack_id;
    std::string procedure_id;
    std::string status;
    std::int64_t step_count = 0;
    std::int64_t duration_secs = 0;
    std::string started_at;
    std::string finished_at;
};

// A pack's statistics over its newest RUN_STATS_WINDOW runs.
struct PackRunStats {
    std::string pack_id;
    std::uint64_t total_runs = 0;
    std::uint64_t successes = 0;
    std::uint64_t failures = 0;
    double success_rate = 1.0;
    std::int64_t avg_duration_secs = 0;
    std::optional<std::string> last_status;
    std::optional<std::string> last_run_at;
};

inline constexpr std::uint64_t RUN_STATS_WINDOW = 500;
inline constexpr std::uint64_t RUN_HISTORY_DEFAULT = 50;

// The callers hold the database lock. A row with a NULL or mistyped column fails the read.
Result<std::vector<PackRun>> recent_pack_runs(sqlite3* conn, std::string_view pack_id, std::uint64_t limit);
// The runs of every pack, newest first.
Result<std::vector<PackRun>> recent_runs_of_all_packs(sqlite3* conn, std::uint64_t limit);
Result<PackRunStats> pack_run_stats(sqlite3* conn, std::string_view pack_id);
// "unproven", "reliable", "flaky" or "unreliable".
std::string_view reliability(const PackRunStats& stats);

struct WorkforceSummary {
    std::uint64_t total_packs = 0;
    std::uint64_t active_packs = 0;
    std::uint64_t total_runs = 0;
    std::uint64_t total_successes = 0;
    double overall_success_rate = 1.0;
    std::vector<PackRunStats> packs;  // in listing order
};

struct AttentionEntry {
    std::string pack_id;
    std::string name;
    std::string_view reason;
    double success_rate = 1.0;
    std::uint64_t total_runs = 0;
};

// Over every installed pack, in listing order.
Result<WorkforceSummary> workforce_summary(shell::App& app);
Result<std::vector<AttentionEntry>> packs_needing_attention(shell::App& app);

// ---- versions ----

struct PackVersion {
    std::string pack_id;
    std::int64_t version_num = 0;
    std::string content_json;
    std::string created_at;
    double prev_success_rate = 1.0;
};

// Keeps the pack as it is now as its next `pack_versions` row, with its success rate; whatever
// cannot be read or written leaves the row out (never a failure).
void snapshot_pack(shell::App& app, std::string_view pack_id);
// Highest version first.
Result<std::vector<PackVersion>> list_pack_versions(shell::App& app, std::string_view pack_id);
// Installs the stored version over the pack; the installed pack's id.
Result<std::string> rollback_pack(shell::App& app, std::string_view pack_id, std::int64_t version_num);

// ---- listing ----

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

// ---- index and catalogue ----

// Refreshes one pack's row of `pack_index` and its full-text entry from its folder. Reports
// nothing: an unreadable manifest or a missing database leaves the index as it was.
void index_pack(shell::App& app, std::string_view pack_id);

// The statements that take a pack (?1) out of the index. The full-text table keeps external
// content, so its words go first, given back from the row they were made from.
inline constexpr std::string_view INDEX_WORDS_DELETE =
    "INSERT INTO pack_index_fts(pack_index_fts, rowid, pack_id, name, description, tags, triggers, category)\n"
    "         SELECT 'delete', rowid, pack_id, name, description, tags, triggers, category FROM pack_index WHERE pack_id = ?1";
inline constexpr std::string_view INDEX_ROW_DELETE = "DELETE FROM pack_index WHERE pack_id = ?1";
// Runs both; reports nothing, as index_pack.
void unindex_pack(shell::App& app, std::string_view pack_id);

// One pack the full-text search found, with its index columns (tags joined by spaces, the
// trigger phrases by " | ").
struct PackSearchHit {
    std::string pack_id;
    std::string name;
    std::string description;
    std::string tags;
    std::string triggers;
};
// Each white-space separated word of `text` as a quoted string, joined with OR; empty for
// text without words.
std::string fts_query(std::string_view text);
// The packs whose index entry holds any word of `text`, best first. The caller holds the
// database lock.
Result<std::vector<PackSearchHit>> search_pack_index(sqlite3* conn, std::string_view text, std::size_t limit);

// Tells the interface ("skill-packs-updated", the count as payload) that packs changed.
Result<void> emit_packs_updated(shell::App& app, std::uint64_t count);

// ---- the content server's catalogue ----

// The content server's origin for a test; the build's own origin when none is registered.
struct ContentServerOrigin {
    std::string base;  // without a trailing slash
};
std::string content_server_base(shell::App& app);

// The pack of a retired partner integration, which the start-up clean-up deletes; the
// catalogue sync never brings it back.
inline constexpr std::string_view RETIRED_SPONSOR_PACK_ID = "legacy-sponsor";

// Dotted versions compared part by part as unsigned numbers (an optional leading "+"; an
// unreadable or missing part counts 0): true when `a` is lower.
bool version_lt(std::string_view a, std::string_view b);

// Installs newer packs from the content server's catalogue; the number of packs installed.
// Runs on the caller's task, one run at a time. A catalogue the server refuses or that does
// not parse installs nothing (0); a server that cannot be reached is a failure naming it.
Result<std::uint64_t> sync_from_cdn(shell::App& app);
// The sync, announcing installed packs to the interface.
Result<std::uint64_t> skill_sync_cdn(shell::App& app);
// The rows of `pack_install_status` as the interface reads them.
Result<nlohmann::ordered_json> skill_get_install_status(shell::App& app);

}  // namespace qir::skills
