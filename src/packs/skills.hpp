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

// ---- folder store ----
//
// Every path below joins exactly one plain component to a folder: an id or a file name that
// its naming rule would change or refuse (empty, ".", "..", a separator, a NUL) is refused
// with that rule's text before any path is formed, since ids reach these operations from the
// interface and from models.

inline constexpr std::size_t MAX_NAME_BYTES = 100;
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 500;
inline constexpr std::size_t MAX_INDEX_BYTES = 10000;
inline constexpr std::size_t MAX_PROCEDURES = 50;
inline constexpr std::size_t MAX_CONTEXT_FILES = 20;
inline constexpr std::size_t MAX_STEPS = 20;
inline constexpr std::size_t MAX_CONTEXT_FILE_BYTES = 50000;

// ---- authoring ----
//
// Every read-change-write of a pack's files holds that pack's lock (skills_folder.hpp), and
// every file is written beside its target and renamed over it.

inline constexpr std::size_t MAX_LOADED_PACKS = 5;

// ---- moving packs in and out ----

// Bundles are read only this far: past any limit the import fails and writes no pack.
inline constexpr std::size_t BUNDLE_MAX_ENTRIES = 10'000;
inline constexpr std::uint64_t BUNDLE_MAX_ENTRY_BYTES = 16ull << 20;
inline constexpr std::uint64_t BUNDLE_MAX_TOTAL_BYTES = 256ull << 20;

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

// ---- versions ----

struct PackVersion {
    std::string pack_id;
    std::int64_t version_num = 0;
    std::string content_json;
    std::string created_at;
    double prev_success_rate = 1.0;
};

// ---- index and catalogue ----

// The statements that take a pack (?1) out of the index. The full-text table keeps external
// content, so its words go first, given back from the row they were made from.
inline constexpr std::string_view INDEX_WORDS_DELETE =
    "INSERT INTO pack_index_fts(pack_index_fts, rowid, pack_id, name, description, tags, triggers, category)\n"
    "         SELECT 'delete', rowid, pack_id, name, description, tags, triggers, category FROM pack_index WHERE pack_id = ?1";
inline constexpr std::string_view INDEX_ROW_DELETE = "DELETE FROM pack_index WHERE pack_id = ?1";

// One pack the full-text search found, with its index columns (tags joined by spaces, the
// trigger phrases by " | ").
struct PackSearchHit {
    std::string pack_id;
    std::string name;
    std::string description;
    std::string tags;
    std::string triggers;
};

// ---- the content server's catalogue ----

// The content server's origin for a test; the build's own origin when none is registered.
struct ContentServerOrigin {
    std::string base;  // without a trailing slash
};

}  // namespace qir::skills
