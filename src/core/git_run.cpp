#include "core/git_run.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

namespace qir::git_run {
namespace {

namespace fs = std::filesystem;
using limited_run::Command;
using limited_run::ProcessResult;

// Given on every call, before the caller's arguments. The pager would only start on a
// terminal, which a child of ours never has; it is switched off all the same.
constexpr std::array<const char*, 7> FIXED = {"--no-pager", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                                              "-c", "log.showSignature=false"};
// A local call reaches no remote, not even the lazy fetch of a partial clone: an empty list of
// allowed transports, which git puts above every protocol setting.
constexpr const char* ALLOWED_TRANSPORTS = "GIT_ALLOW_PROTOCOL";
// Inherited by the application, these could point git at another repository or index.
constexpr std::array<const char*, 4> REMOVED_VARIABLES = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"};
// The subcommands that show differences, where the repository's diff drivers and external
// diff program would run.
constexpr std::array<std::string_view, 8> DIFF_COMMANDS = {"diff", "diff-files", "diff-index", "diff-tree", "format-patch", "log", "show", "whatchanged"};
constexpr std::array<const char*, 2> NO_DIFF_PROGRAMS = {"--no-ext-diff", "--no-textconv"};
// The settings are read with a limit (the call's own when shorter): an include that names a
// FIFO would hold git for ever.
constexpr std::chrono::seconds SETTINGS_LIMIT = limited_run::PROBE_LIMIT;

constexpr const char* WORK_TREE_MOVED =
    "this repository's own settings set core.worktree, which moves its work tree away from this folder; QIR runs no git in it. "
    "Remove that setting (git config --unset core.worktree), then try again.";
constexpr const char* CONFIG_REFUSED =
    "this repository's own .git/config sets {}{}, which QIR does not allow on a push, pull or request (only identity, branch, remote "
    "url/fetch and similar settings may live there; a repo file can be written by anything that ran in it). Move those settings to "
    "your global git config (or remove them), then try again.";
constexpr std::size_t CONFIG_NAMES_SHOWN = 8;

// One setting as git lists it: the name with its section and key lower-cased, the value.
struct Setting {
    std::string name;
    std::string value;
};

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) { return std::ranges::find(words, word) != words.end(); }

// The parts of a setting's name: section, subsection (none when the name has one dot), key.
struct NameParts {
    std::string_view section;
    std::optional<std::string_view> sub;
    std::string_view key;
};
std::optional<NameParts> parts_of(std::string_view name) {
    std::size_t first = name.find('.');
    std::size_t last = name.rfind('.');
    if (first == std::string_view::npos) return std::nullopt;
    NameParts parts{name.substr(0, first), std::nullopt, name.substr(last + 1)};
    if (last != first) parts.sub = name.substr(first + 1, last - first - 1);
    return parts;
}

// A filter of Git LFS, as its installer writes it into a repository.
bool is_lfs_program(const Setting& setting) {
    return is_one_of(setting.name, {"filter.lfs.clean", "filter.lfs.smudge", "filter.lfs.process"}) &&
           (setting.value == "git-lfs" || setting.value.starts_with("git-lfs "));
}

// What a remote call allows in a repository's own settings (the name lower-cased whole).
bool allowed_for_remote(const Setting& setting) {
    std::string name = unicode::to_lower(setting.name);
    auto parts = parts_of(name);
    if (!parts) return false;
    const auto& [section, sub, key] = *parts;
    if (section == "core")
        return !sub && is_one_of(key, {"eol", "bare", "filemode", "symlinks", "autocrlf", "safecrlf", "quotepath", "checkstat", "hookspath",
                                       "ignorecase", "trustctime", "logallrefupdates", "precomposeunicode", "repositoryformatversion"});
    if (is_one_of(section, {"user", "author", "committer"})) return !sub && is_one_of(key, {"name", "email"});
    if (section == "init") return key == "defaultbranch";
    if (section == "push") return !sub && key == "default";
    if (section == "pull") return !sub && is_one_of(key, {"ff", "rebase"});
    if (section == "fetch") return !sub && is_one_of(key, {"prune", "prunetags"});
    if (section == "gc") return !sub && is_one_of(key, {"auto", "autodetach"});
    if (section == "extensions") return !sub && is_one_of(key, {"refstorage", "objectformat"});
    if (section == "lfs") return sub ? is_one_of(key, {"locksverify", "access"}) : key == "repositoryformatversion";
    if (section == "remote") return sub && is_one_of(key, {"url", "fetch", "prune", "tagopt", "gh-resolved"});
    if (section == "submodule") return sub && is_one_of(key, {"url", "active"});
    if (section == "branch") return sub.has_value();
    if (is_one_of(section, {"rerere", "maintenance"})) return true;
    if (name == "filter.lfs.required") return true;
    return is_lfs_program(Setting{name, setting.value});
}

// The leading options of `args`: everything before git's subcommand.
std::size_t subcommand_at(const std::vector<std::string>& args) {
    std::size_t at = 0;
    while (at < args.size() && args[at].starts_with('-')) at += (args[at] == "-c" || args[at] == "-C") ? 2 : 1;
    return std::min(at, args.size());
}

Command base_command(const fs::path& folder, Reach reach) {
    Command command{.program = "git", .folder = folder};
    command.args.assign(FIXED.begin(), FIXED.end());
    for (const char* name : REMOVED_VARIABLES) command.remove_env(name);
    if (reach == Reach::Local) command.set_env(ALLOWED_TRANSPORTS, "");
    return command;
}

// The repository's own settings (local and worktree scope, includes followed), as git lists
// them with the leading options of the call; a failed read is handed back as the result.
Result<std::variant<std::vector<Setting>, ProcessResult>> read_settings(const fs::path& folder, std::span<const std::string> leading,
                                                                       std::optional<std::chrono::seconds> limit) {
    Command command = base_command(folder, Reach::Local);
    command.args.insert(command.args.end(), leading.begin(), leading.end());
    command.args.insert(command.args.end(), {"config", "--list", "--show-scope", "--includes", "-z"});
    auto read = TRY(limited_run::run_with_limit(command, std::min(SETTINGS_LIMIT, limit.value_or(SETTINGS_LIMIT))));
    if (!read.success) return read;
    std::vector<Setting> settings;
    std::string_view rest = read.stdout_text;
    while (!rest.empty()) {
        std::size_t scope_end = rest.find('\0');
        if (scope_end == std::string_view::npos) break;
        std::string_view scope = rest.substr(0, scope_end);
        rest.remove_prefix(scope_end + 1);
        std::size_t entry_end = std::min(rest.find('\0'), rest.size());
        std::string_view entry = rest.substr(0, entry_end);
        rest.remove_prefix(std::min(entry_end + 1, rest.size()));
        if (scope != "local" && scope != "worktree") continue;
        std::size_t newline = entry.find('\n');
        settings.push_back({std::string(entry.substr(0, newline)), newline == std::string_view::npos ? "" : std::string(entry.substr(newline + 1))});
    }
    return settings;
}

// Where the work tree of the repository around `folder` is when nothing moves it: the nearest
// folder, from `folder` up, that holds a ".git" folder or file.
std::optional<fs::path> own_work_tree(const fs::path& folder) {
    std::error_code ec;
    fs::path at = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    for (;;) {
        auto type = fs::symlink_status(at / ".git", ec).type();
        if (!ec && (type == fs::file_type::directory || type == fs::file_type::regular)) return at;
        if (at == at.root_path() || !at.has_parent_path()) return std::nullopt;
        at = at.parent_path();
    }
}

// The names (lower-cased) a remote call refuses, each once, in the order git lists them.
std::vector<std::string> refused_for_remote(const std::vector<Setting>& settings) {
    std::vector<std::string> refused;
    for (const Setting& setting : settings) {
        std::string name = unicode::to_lower(setting.name);
        if (!allowed_for_remote(setting) && std::ranges::find(refused, name) == refused.end()) refused.push_back(std::move(name));
    }
    return refused;
}

std::string refusal_sentence(const std::vector<std::string>& refused) {
    std::string shown;
    for (std::size_t i = 0; i < std::min(refused.size(), CONFIG_NAMES_SHOWN); ++i) shown += (i ? ", " : "") + refused[i];
    std::string more = refused.size() > CONFIG_NAMES_SHOWN ? fmt::format(" and {} more", refused.size() - CONFIG_NAMES_SHOWN) : "";
    return fmt::format(CONFIG_REFUSED, shown, more);
}

// The neutral value of each setting that would start a program, given to git as its own
// GIT_CONFIG_* settings (which carry any name, where "-c" would split one holding "=").
std::vector<std::pair<std::string, std::string>> neutralisers(const std::vector<Setting>& settings) {
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](std::string name, std::string value) {
        if (std::ranges::find(out, std::pair{name, value}) == out.end()) out.emplace_back(std::move(name), std::move(value));
    };
    for (const Setting& setting : settings) {
        auto parts = parts_of(setting.name);
        if (!parts) continue;
        const auto& [section, sub, key] = *parts;
        if (section == "filter" && sub && is_one_of(key, {"clean", "smudge", "process"}) && !is_lfs_program(setting)) {
            add(setting.name, "");  // an empty command leaves the content as it is
            add(fmt::format("filter.{}.required", *sub), "false");
        } else if (section == "gpg" && key == "program") {
            add(setting.name, "");  // signing or checking a signature then fails, running nothing
        }
    }
    return out;
}

void set_config_variables(Command& command, const std::vector<std::pair<std::string, std::string>>& settings) {
    if (settings.empty()) return;
    // Settings the user gave this process the same way come first and stay.
    std::size_t first = 0;
    if (const char* inherited = std::getenv("GIT_CONFIG_COUNT")) first = text::parse_unsigned(inherited).value_or(0);
    for (std::size_t i = 0; i < settings.size(); ++i) {
        command.set_env(fmt::format("GIT_CONFIG_KEY_{}", first + i), settings[i].first);
        command.set_env(fmt::format("GIT_CONFIG_VALUE_{}", first + i), settings[i].second);
    }
    command.set_env("GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
}

// A log that asks for no signature reads commits alone: no file of the work tree (so no
// filter and no moved work tree), no signature program, and, with the fixed settings and the
// diff options, no other program either. It needs no read of the settings first.
bool reads_history_only(const std::vector<std::string>& args, std::size_t subcommand) {
    if (subcommand != 0 || args.empty() || args[0] != "log") return false;
    return std::ranges::none_of(args, [](const std::string& arg) {
        return arg.find("%G") != std::string::npos || arg == "--show-signature" || arg.starts_with("--textconv") || arg.starts_with("--ext-diff");
    });
}

ProcessResult refused(std::string sentence) { return ProcessResult{.stdout_text = "", .success = false, .stderr_text = std::move(sentence)}; }

}  // namespace

Session::Session(Command base, std::optional<ProcessResult> refused, std::optional<std::chrono::seconds> limit)
    : m_base(std::move(base)), m_refused(std::move(refused)), m_limit(limit) {}

Result<Session> Session::open_with(const fs::path& folder, std::span<const std::string> leading, const Options& options) {
    auto read = TRY(read_settings(folder, leading, options.limit));
    if (auto* failed = std::get_if<ProcessResult>(&read)) return Session({}, std::move(*failed), options.limit);
    const auto& settings = std::get<std::vector<Setting>>(read);

    if (options.reach == Reach::Remote)
        if (auto names = refused_for_remote(settings); !names.empty()) return Session({}, refused(refusal_sentence(names)), options.limit);

    Command command = base_command(folder, options.reach);
    for (const auto& [name, value] : options.env) command.set_env(name, value);
    set_config_variables(command, neutralisers(settings));
    bool work_tree_given = std::ranges::any_of(leading, [](const std::string& arg) { return arg.starts_with("--work-tree"); });
    bool work_tree_moved = std::ranges::any_of(settings, [](const Setting& s) { return unicode::to_lower(s.name) == "core.worktree"; });
    if (work_tree_moved && !work_tree_given) {
        auto own = own_work_tree(folder);
        if (!own) return Session({}, refused(WORK_TREE_MOVED), options.limit);
        command.set_env("GIT_WORK_TREE", own->string());
    }
    return Session(std::move(command), std::nullopt, options.limit);
}

Result<Session> Session::open(const fs::path& folder, const Options& options) { return open_with(folder, {}, options); }

Result<ProcessResult> Session::run(const std::vector<std::string>& args) const {
    if (m_refused) return *m_refused;
    Command command = m_base;
    std::size_t subcommand = subcommand_at(args);
    command.args.insert(command.args.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(subcommand));
    if (subcommand < args.size()) {
        command.args.push_back(args[subcommand]);
        if (std::ranges::find(DIFF_COMMANDS, args[subcommand]) != DIFF_COMMANDS.end())
            command.args.insert(command.args.end(), NO_DIFF_PROGRAMS.begin(), NO_DIFF_PROGRAMS.end());
        command.args.insert(command.args.end(), args.begin() + static_cast<std::ptrdiff_t>(subcommand) + 1, args.end());
    }
    return limited_run::run_with_limit(command, m_limit);
}

Result<ProcessResult> run(const fs::path& folder, const std::vector<std::string>& args, const Options& options) {
    std::size_t subcommand = subcommand_at(args);
    if (options.reach == Reach::Local && reads_history_only(args, subcommand)) {
        Command base = base_command(folder, options.reach);
        for (const auto& [name, value] : options.env) base.set_env(name, value);
        return Session(std::move(base), std::nullopt, options.limit).run(args);
    }
    return TRY(Session::open_with(folder, std::span<const std::string>(args.data(), subcommand), options)).run(args);
}

Result<std::optional<std::string>> remote_refusal(const fs::path& folder) {
    auto read = TRY(read_settings(folder, {}, std::nullopt));
    if (auto* failed = std::get_if<ProcessResult>(&read)) return fail(std::move(failed->stderr_text));
    auto names = refused_for_remote(std::get<std::vector<Setting>>(read));
    if (names.empty()) return std::optional<std::string>();
    return std::optional<std::string>(refusal_sentence(names));
}

}  // namespace qir::git_run
