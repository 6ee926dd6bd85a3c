#pragma once
// Project presets carried by skill packs: the preset record and its checks, the presets list
// of a repository, the plan a preview shows and an apply writes, and the two ledgers of what
// an apply wrote. Also what every preview and write into a user's repository shares: the line
// diff a preview shows, and the one writer that replaces a repository file.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum_preset {

// ---- the preset ----

struct NamedCommand {
    std::string name;
    std::string command;
    bool operator==(const NamedCommand&) const = default;
};
struct PresetDetect {
    std::vector<std::string> files, patterns, package_json_deps, composer_packages;
};
struct PresetFile {
    std::string path;
    std::string content;
    bool templated = false;  // "template": placeholders are filled in when a plan is built
};
struct PresetProjectYml {
    std::vector<NamedCommand> commands, tests;
};
struct PresetCi {
    std::string github, gitlab;
};
struct KestrumPreset {
    std::string id, name, version, description;
    PresetDetect detect;
    std::vector<PresetFile> files;
    PresetProjectYml project_yml;
    std::optional<std::string> ci_template;
    std::optional<PresetCi> ci;
    std::optional<std::string> rules;
};

// The preset member of a pack manifest (its JSON text as written), read strictly (object or
// positional form; undeclared, repeated and mistyped members refused) and validated. Every
// failure begins "kestrum_preset: ".
Result<KestrumPreset> parse_preset(std::string_view preset_json);

struct PackPreset {
    std::string pack_name;
    KestrumPreset preset;
};
// The preset of the installed pack `pack_id` below the skill-pack folder `packs_root`.
Result<PackPreset> load_pack_preset(const std::filesystem::path& packs_root, std::string_view pack_id);
// Every byte an ASCII letter, digit, '-' or '_' (callers also require 1-64 bytes).
bool is_pack_id(std::string_view id);

inline constexpr std::size_t MANIFEST_LIMIT = 8388608;

// The skill-pack manifest reader, installed at start-up (the packs sit beside this module and
// use its preset check): a whole manifest text to the pack's name and its preset member's
// JSON text, or the reader's refusal.
struct ManifestPreset {
    std::string name;
    std::optional<std::string> preset;
};
void set_manifest_reader(std::function<Result<ManifestPreset>(std::string_view)> reader);

// ---- checks ----

// The first problem of the preset in a fixed order, as "kestrum_preset: {reason}".
Result<void> validate_preset(const KestrumPreset& preset);
// Each of these fails with the bare reason.
Result<void> check_path(std::string_view label, std::string_view path, bool globs, bool file_mode);
Result<void> check_named_command(const NamedCommand& command, std::string_view list);
std::optional<std::string> first_bad_npm_name(const std::vector<std::string>& names);
std::optional<std::string> first_bad_composer_name(const std::vector<std::string>& names);
bool is_template_id(std::string_view id);

struct Placeholder {
    std::string name;
    std::size_t start = 0, end = 0;  // byte positions of the opening "{{" and just past the "}}"
    bool operator==(const Placeholder&) const = default;
};
std::vector<Placeholder> template_placeholders(std::string_view content);
Result<void> check_template_vars(std::string_view content, std::string_view path);

// Every character but tab, line feed and carriage return visible text.
bool is_plain_text(std::string_view text);
// host "github" or "gitlab"; `gates` the preset's test gates in order.
Result<void> check_ci_template(std::string_view host, std::string_view text, const std::vector<NamedCommand>& gates);
std::optional<std::string> ci_forbidden_word(std::string_view text, const std::vector<NamedCommand>& gates);

// Written as a Rust-style quoted string: double quotes, backslash escapes for quotes,
// backslashes and control characters.
std::string quoted_text(std::string_view text);

// One display line of a preview: kind "context", "add", "remove" or "skip" (a note standing
// for lines not shown).
struct DiffLine {
    std::string_view kind;
    std::string text;
    bool operator==(const DiffLine&) const = default;
};

// ---- the ledgers of what an apply wrote ----

using FileMap = std::map<std::string, std::string>;  // repository-relative path -> SHA-256

// One applied preset in the repository record ".torvan/presets.json".
struct RecordEntry {
    std::string pack_id, preset_id, version;
    std::optional<std::string> ci_template;
    std::string applied_at;
    FileMap files;
    std::vector<std::string> commands;
};
struct Record {
    std::uint32_t schema = 1;
    std::map<std::string, RecordEntry> presets;  // "{pack id}/{preset id}"
};
inline constexpr std::string_view RECORD_PATH = ".torvan/presets.json";
inline constexpr std::string_view DEVICE_LEDGER_FILE = "kestrum-preset-ledger.json";

// The record of a repository; an absent file is schema 1 without presets.
Result<Record> read_record(const std::filesystem::path& repository);
std::string record_text(const Record& record);
// The ledger in the application data folder, or "QIR's app data folder can't be found: {error}".
Result<std::filesystem::path> device_ledger_path(const std::filesystem::path& data_dir);
// Empty when the ledger is missing, unreadable, malformed or has no such entry.
FileMap device_ledger_files(const std::filesystem::path& ledger, std::string_view repository, std::string_view key);
Result<void> write_device_ledger(const std::filesystem::path& ledger, std::string_view repository, std::string_view key, const FileMap& files);

// ---- the presets list ----

struct CiExport {
    std::string hosting;
    std::optional<std::string> path, forge, note;
};
struct PresetListEntry {
    std::string pack_id, pack_name, id, name, version, description;
    std::optional<std::string> ci_template;
    std::vector<std::string> ci_hosts;
    std::optional<CiExport> ci_export;
    bool has_rules = false;
    std::size_t file_count = 0;
    std::vector<NamedCommand> commands, tests;
    std::vector<std::string> detected;
    std::optional<std::string> applied_version;
};

// The walk for detect patterns collects at most this many paths, folders to this depth.
inline constexpr std::size_t WALK_MAX_PATHS = 20000;
inline constexpr std::size_t WALK_MAX_DEPTH = 7;

Result<std::vector<PresetListEntry>> list_presets(std::string_view workspace, const std::vector<std::string>& roots,
                                                  const std::filesystem::path& packs_root);
PresetListEntry preset_list_entry(const std::filesystem::path& repository, const Record& record, std::string_view pack_id,
                                  std::string_view pack_name, const KestrumPreset& preset);
// environment.git.hosting of ".torvan/project.yml", empty when it cannot be read.
std::string git_hosting(const std::filesystem::path& repository);
// (forge label, CI file path) for "github" and "gitlab".
std::optional<std::pair<std::string, std::string>> ci_target(std::string_view hosting);
std::optional<nlohmann::json> read_repo_json(const std::filesystem::path& repository, std::string_view relative);
// Repository-relative paths, files and folders, in walk order.
std::vector<std::string> walk_repository(const std::filesystem::path& repository);
// `*`, `?` and whole-segment `**`.
bool pattern_matches(std::string_view pattern, std::string_view path);
nlohmann::ordered_json list_entry_json(const PresetListEntry& entry);

// ---- the plan ----

enum class PlanStatus { New, Same, Update, Conflict, Merge, Blocked };
std::string_view status_word(PlanStatus status);  // lower case, as the preview sends it

struct PlanItem {
    std::string path;
    std::string source;  // "file", "rules", "ci" or "project_yml"
    std::string content;
    std::string new_sha256;
    std::optional<std::string> old_sha256;
    PlanStatus status = PlanStatus::New;
    bool needs_consent = false;
    std::optional<std::string> reason;
    std::vector<DiffLine> diff;
};

struct SkippedCommand {
    std::string key, existing, wanted;
};
struct CommandsMerge {
    std::vector<std::pair<std::string, std::string>> added;  // (key, command)
    std::vector<std::string> same;
    std::vector<SkippedCommand> skipped;
};

struct PresetPlan {
    std::string workspace;  // display text
    PresetListEntry preset;
    std::vector<PlanItem> items;
    std::optional<CommandsMerge> merge;
    Record record;
    FileMap device_files;
    std::string sha256;
    bool nothing_to_do = false;
};

struct PlanWrite {
    std::string path, content;
    std::optional<std::string> expected_sha256;  // none: the file must be absent
    bool operator==(const PlanWrite&) const = default;
};
struct PlanOutcome {
    std::vector<PlanWrite> writes;
    std::optional<std::string> record_text;
    FileMap device_map;
};

Result<PresetPlan> build_plan(const std::filesystem::path& repository, std::string_view pack_id, std::string_view pack_name,
                              const KestrumPreset& preset, const FileMap& device_files);
PlanOutcome plan_outcome(const PresetPlan& plan, std::string_view pack_id, const KestrumPreset& preset, const std::vector<std::string>& ticked);
nlohmann::ordered_json preview_json(const PresetPlan& plan);

// ---- the project-file merge (line based: the user's comments, order and quoting stay) ----

std::optional<std::string> key_line_value(std::string_view line, std::string_view key, std::size_t indent);
std::optional<std::size_t> find_top_key(const std::vector<std::string>& lines, std::string_view key);
struct BlockExtent {
    bool has_children = false;
    std::size_t child_indent = 0;
    std::size_t end = 0;
};
BlockExtent block_extent(const std::vector<std::string>& lines, std::size_t key_line, std::size_t indent);
Result<void> insert_block_entries(std::vector<std::string>& lines, std::size_t key_line, std::size_t indent, std::string_view key,
                                  const std::vector<NamedCommand>& entries);
// The project.yml item of a plan and its merge, for the folder's template name.
std::pair<PlanItem, CommandsMerge> merge_project_yml(const std::filesystem::path& repository, const KestrumPreset& preset,
                                                     std::string_view project_name);

// ---- apply ----

struct ApplyResult {
    std::string workspace;
    std::vector<std::string> written;
    std::vector<std::pair<std::string, std::string>> skipped;  // (path, reason)
    bool unchanged = true;
    bool record_written = false;
    std::vector<std::string> commands_added;
};
struct RecheckedPlan {
    PresetPlan plan;
    PlanOutcome outcome;
};
Result<RecheckedPlan> recheck_plan(const std::filesystem::path& repository, std::string_view pack_id, std::string_view pack_name,
                                   const KestrumPreset& preset, const FileMap& device_files, std::string_view sha256,
                                   const std::vector<std::string>& ticked);
Result<ApplyResult> write_plan(const std::filesystem::path& repository, const PresetPlan& plan, const PlanOutcome& outcome,
                               const std::vector<std::string>& ticked);
ApplyResult apply_result(const PresetPlan& plan, const std::vector<std::string>& written, bool record_written, const std::vector<std::string>& ticked);
std::vector<std::pair<std::string, std::string>> skipped_entries(const PresetPlan& plan, const std::vector<std::string>& written,
                                                                 const std::vector<std::string>& ticked);
nlohmann::ordered_json apply_json(const ApplyResult& result);


// More common-subsequence cells than this and the middle is shown as removed, then added.
inline constexpr std::size_t DIFF_CELL_LIMIT = 4'000'000;
// Display lines before the cut line.
inline constexpr std::size_t DIFF_LINE_LIMIT = 3'000;

// The lines of `old_text` and `new_text` compared (CR LF reads as LF), unchanged runs away
// from a change folded into one note, and the whole cut after DIFF_LINE_LIMIT lines. An
// absent file is the empty old text. For reading only: what is approved is the fingerprint.
std::vector<DiffLine> render_diff(std::string_view old_text, std::string_view new_text);

// What the target must hold just before it is replaced: the SHA-256 (lower-case hex) of the
// bytes the user approved, or, without one, no file at all.
struct WriteExpectation {
    std::optional<std::string> sha256;
};

// Writes `content` to `relative` ("/" between segments) below `repository`: never through a
// link at any level (the folders are held open from the repository down, so a folder swapped
// for a link meanwhile changes nothing), missing folders created one at a time, the content
// in a sibling temporary file that replaces the target at the end, after the expectation (if
// any) is checked again. An existing target keeps its permission bits; a new file is 0644.
// A failure leaves the target as it was and no temporary file behind.
Result<void> write_file(const std::filesystem::path& repository, std::string_view relative, std::string_view content,
                        const std::optional<WriteExpectation>& expected);
// The same for content too large to hold in memory (a gate's log): `write_content` writes it
// into the temporary file's descriptor and answers false, with errno set, when a write failed.
Result<void> write_streamed_file(const std::filesystem::path& repository, std::string_view relative,
                                 const std::function<bool(int descriptor)>& write_content, const std::optional<WriteExpectation>& expected);

}  // namespace qir::kestrum_preset
