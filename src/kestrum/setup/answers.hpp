#pragma once
// Project set-up's way into a user's repository. A repository is not trusted: any folder or
// file in it may be a link to elsewhere on the disk, a named pipe, a device or a huge file.
// The readers here never follow a link at any level below the root (not even one swapped in
// while they read), read only regular files up to 2 MiB, and name the path in every refusal.
// They block; callers run them on the runtime's blocking pool.
#include "core/result.hpp"
#include "kestrum/repo/contract.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::project_setup {

inline constexpr std::size_t REPO_FILE_LIMIT = 2097152;

// What a read found: the file's bytes, nothing at the path (a segment does not exist), or a
// failure sentence that names the path.
struct RepoRead {
    enum class Kind { Content, Absent, Failure };
    Kind kind = Kind::Absent;
    std::string text;  // the content, or the failure sentence

    bool operator==(const RepoRead&) const = default;
};

// Reads `relative` ("/" between segments) below `root`. The root itself is trusted; every
// segment below it is opened from its parent's descriptor without following a link.
RepoRead read_repo_file(const std::filesystem::path& root, std::string_view relative);
// The content when it was read and is UTF-8; nothing otherwise (the reason is dropped).
std::optional<std::string> read_repo_text(const std::filesystem::path& root, std::string_view relative);
// The whole text as one JSON document; nothing when absent, unreadable or not JSON.
std::optional<nlohmann::json> read_repo_json(const std::filesystem::path& root, std::string_view relative);
// True when every segment's status can be taken, none is a link, and the last one exists
// (file or folder). Statuses only; nothing is opened.
bool exists_without_symlink(const std::filesystem::path& root, std::string_view relative);
// The status of the path itself (a final link is not followed), or the system's error text.
Result<struct ::stat> link_metadata(const std::filesystem::path& path);

// One word with the credentials of a URL masked: before the last "@" of each part after
// "://" comes "***", and a query becomes "?***" (a closing quote of the word survives).
std::string redact_url(std::string_view word);

// The file-system services that developer-tool discovery is handed, so the search itself
// stays a function of its arguments.
struct ToolProbe {
    std::function<bool(const std::filesystem::path&)> is_file;
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> sub_folders;
    std::function<std::optional<std::string>(const std::string&)> env_var;
};
// The probe of this computer (the git layer's probes).
ToolProbe system_tool_probe();

// The display path of a developer tool ("git", "node", "php", "docker", "python" searched as
// "python3", or any command name): the first usable candidate of the known install places of
// this system, then of the search folders. Nothing is run. Only the places of "linux" are
// known; another system name searches the same places.
std::optional<std::string> locate_tool(std::string_view tool, std::string_view os, const std::vector<std::string>& search_folders,
                                       const std::filesystem::path& home, const ToolProbe& probe);
// A PATH-style text split at every ":", in order.
std::vector<std::string> split_search_path(std::string_view text);
// A candidate is usable when the probe reports a regular file (links followed).
bool is_usable_tool(std::string_view tool, std::string_view os, const ToolProbe& probe, const std::string& candidate);
// The candidate text of a place below the home folder: its display text without trailing "/",
// one "/", and the relative text.
std::string home_path(const std::filesystem::path& home, std::string_view relative);
// Every file name in every folder, folder by folder.
std::vector<std::string> path_candidates(const std::vector<std::string>& folders, const std::vector<std::string>& names);

// ---- eligibility ----

// The project file's place below the folder being set up.
inline constexpr const char* PROJECT_FILE = ".torvan/project.yml";
inline constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
// The refusals that the status and the plan share.
inline constexpr const char* FULL_KESTRUM_FILE = "This project uses the full Torvan Kestrum. Kestrum Lite set-up is for client projects.";
inline constexpr const char* NOT_YAML_FILE = "QIR can't read project.yml as YAML; fix it by hand first.";

// ".torvan/project.yml" through read_repo_file; content that is not UTF-8 is the failure
// "{} is not UTF-8 text" naming the relative path.
RepoRead read_project_file(const std::filesystem::path& root);
// A file of the full Kestrum pipeline, told from its raw text (so also when it is no YAML).
bool names_full_kestrum(std::string_view text);
// The refusal for a parsed project file that set-up must not touch; nothing when it may.
std::optional<std::string> check_profile(const lite_contract::YamlValue& document);

// Why the folder may not be set up where it stands in git.
struct PlacementFinding {
    std::string message;
    bool inside_full_kestrum = false;
    bool operator==(const PlacementFinding&) const = default;
};
// Walks the ancestors without following links; the home folder is HOME, else the account's.
std::optional<PlacementFinding> check_repo_placement(const std::filesystem::path& root);

// A "key: value" line at exactly `indent` spaces, its value without a trailing comment.
struct TopLevelEntry {
    std::string key;
    std::string value;
    bool operator==(const TopLevelEntry&) const = default;
};
std::optional<TopLevelEntry> top_level_entry(std::string_view line, std::size_t indent);
bool is_blank_or_comment(std::string_view line);

// ---- answers and the text they write ----

struct GitAnswers {
    std::string hosting, remote, default_branch, branch_policy, push, pull, pr;
    bool operator==(const GitAnswers&) const = default;
};
struct LocalDevAnswers {
    std::string method, start_command, url, notes;
    bool operator==(const LocalDevAnswers&) const = default;
};
struct DeployAnswers {
    std::string method, notes;
    bool operator==(const DeployAnswers&) const = default;
};
struct Answers {
    std::string name;
    GitAnswers git;
    LocalDevAnswers local_dev;
    std::vector<lite_contract::Gate> tests;
    DeployAnswers deploy;
    bool operator==(const Answers&) const = default;
};

// The interface's answers, read strictly: an unknown member, a missing required one, or one
// of another JSON type (null included) is refused with a reason that names it.
Result<Answers> read_answers(const nlohmann::json& value);
void write_answers_json(nlohmann::ordered_json& out, const Answers& answers);

// Every text trimmed; hosting "none" makes push, pull and pr "never".
Answers normalize_answers(Answers answers);
// The first problem of normalised answers as one sentence; nothing when they pass.
std::optional<std::string> check_answers(const Answers& answers);
// Which member of a {name, command} record a JSON member name is; nothing for another name.
enum class GateField { Name, Command };
std::optional<GateField> name_command_field(std::string_view member);
// The answered name, else the folder's own name when plain, else "project".
std::string setup_name(std::string_view name, const std::filesystem::path& root);
std::vector<std::string> managed_lines(std::string_view project_name);
// The `environment` block, with the kept children of an existing block after `deploy`.
std::vector<std::string> environment_block(const Answers& answers, const std::vector<std::string>& kept_children);
// A YAML double-quoted scalar (backslash and double quote escaped; the values that reach it
// are visible text).
std::string yaml_quote(std::string_view text);
std::string yaml_choice(std::string_view text, const std::vector<std::string_view>& allowed);
std::string fresh_file_text(const std::vector<std::string>& managed, const std::vector<std::string>& block);

// ---- rewriting an existing file ----

// The file with the managed lines and the environment block rewritten and every other line
// kept; a refusal sentence when its layout cannot be rewritten line by line, or when a kept
// setting would read differently afterwards.
Result<std::string> rewrite_project_file(std::string_view old_text, const std::vector<std::string>& managed, const Answers& answers);
// One leading byte-order mark dropped, split at "\n", trailing "\r" removed.
std::vector<std::string> file_lines(std::string_view text);
struct KeyEntry {
    std::string key;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const KeyEntry&) const = default;
};
std::vector<KeyEntry> key_entries(const std::vector<std::string>& lines, std::size_t first, std::size_t end, std::size_t indent);
// The settings outside the managed keys: the top level's and the environment block's.
using YamlPairs = std::vector<const lite_contract::YamlEntry*>;
std::pair<YamlPairs, YamlPairs> kept_settings(const lite_contract::YamlValue& document);
bool same_value(const lite_contract::YamlValue& a, const lite_contract::YamlValue& b);

// ---- detection ----

struct DetectedStack {
    std::string id;
    std::string label;
    std::vector<std::string> evidence;
    bool operator==(const DetectedStack&) const = default;
};
struct GitFacts {
    bool is_repo = false;
    std::optional<std::string> remote;
    std::optional<std::string> remote_note;
    std::optional<std::string> default_branch;
    bool branch_guessed = false;
    std::string hosting = "none";
    bool operator==(const GitFacts&) const = default;
};
struct ProjectDetection {
    std::vector<DetectedStack> stacks;
    std::optional<std::string> primary;
    std::optional<std::string> package_manager;
    GitFacts git;
    Answers suggested;
};
// What the folder's files show, read through the safe reader only; no program is started.
ProjectDetection detect_project(const std::filesystem::path& root);
bool package_depends_on(const nlohmann::json& package, std::string_view name);
std::string script_command(std::string_view manager, std::string_view script);
std::string site_slug(std::string_view name);
std::optional<std::string> ref_after_prefix(const std::optional<std::string>& text, std::string_view prefix);
// The hosting of a remote URL by its host: "github", "gitlab" or "other".
std::string hosting_of(std::string_view url);

// ---- status ----

// A gate of the file's `environment.tests` mapping: a text key names it; its command is the
// value trimmed when that is text, else empty. Nothing for a key that is no text.
std::optional<lite_contract::Gate> gate_from_entry(const lite_contract::YamlEntry& entry);
// The set-up status of `workspace` (all its file-system work; blocks).
Result<nlohmann::ordered_json> setup_status(std::string_view workspace, const std::vector<std::string>& roots);
// The command body: the File Access roots, then setup_status on the blocking pool.
Result<nlohmann::ordered_json> project_setup_status(shell::App& app, std::string_view workspace);

// ---- preview and save ----

struct PlanWarning {
    std::string key;
    std::string refused;
    bool operator==(const PlanWarning&) const = default;
};
struct PlanDiffLine {
    std::string kind;
    std::string text;
    bool operator==(const PlanDiffLine&) const = default;
};
struct SetupPlan {
    std::string workspace;
    std::string path = PROJECT_FILE;
    std::string status;  // "new", "update", "same" or "blocked"
    std::vector<PlanDiffLine> diff;
    std::string sha256;
    std::vector<std::string> contract_errors;
    std::vector<PlanWarning> warnings;
    std::optional<std::string> reason;
    std::optional<std::string> old_sha256;
    std::optional<std::string> new_sha256;
    std::optional<std::string> new_text;
    bool can_save = false;
};

SetupPlan plan_setup(const std::filesystem::path& root, const Answers& answers);
SetupPlan refused_plan(const std::string& workspace, const std::string& sentence, const std::optional<std::string>& old_sha256);
std::string plan_fingerprint(std::string_view workspace, const std::optional<std::string>& old_sha256, const std::optional<std::string>& new_sha256);
std::string confirmation_text(const SetupPlan& plan, const Answers& answers);
// A plan that may be written, the plan whose status is "same" (nothing to write), or the
// refusal sentence.
Result<SetupPlan> check_plan(const std::filesystem::path& root, const Answers& answers, std::string_view sha256);
Result<void> write_plan(const std::filesystem::path& root, const SetupPlan& plan);
nlohmann::ordered_json write_diff_json(const std::vector<PlanDiffLine>& diff);
nlohmann::ordered_json preview_json(const SetupPlan& plan);

// The command bodies; every refusal is a JSON string in a successful reply.
nlohmann::ordered_json project_setup_preview(shell::App& app, std::string_view workspace, const Answers& answers);
nlohmann::ordered_json project_setup_save(shell::App& app, std::string_view workspace, const Answers& answers, std::string_view sha256);

}  // namespace qir::project_setup
