// Following a project command into the package.json scripts it runs, purely from the text:
// nothing runs, only package.json files inside the folder are read. What cannot be told for
// certain (a monorepo runner, a workspace filter, a folder from a variable, a missing script,
// too deep a chain) is a phrase for the guard's refusal, never a guess.
#include "kestrum/project_commands/scripts.hpp"

#include "core/json_depth.hpp"
#include "core/util.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/workspace_reads.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>

namespace qir::kestrum::project_commands {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_SCRIPTS = 200;
constexpr int MAX_LEVELS = 6;
constexpr int MAX_NESTING = 5;

constexpr const char* WHICH_SCRIPT = "which package.json script `{}` runs";
constexpr const char* NO_SCRIPT = "which package.json script `{}` runs (no script `{}` was found)";
constexpr const char* PAST_LEVELS = "what runs past {} levels of package.json scripts calling scripts";
constexpr const char* PAST_SCRIPTS = "what runs past {} package.json scripts";
constexpr const char* PACKAGE_REFUSED = "what {}/package.json runs ({})";
constexpr const char* PACKAGE_UNREADABLE = "what {} runs ({})";
constexpr const char* PACKAGE_NOT_JSON = "what {} runs (not valid JSON)";
constexpr const char* DESCRIPTION = "the {} script `{}`";

using Words = std::span<const std::string_view>;
constexpr std::string_view WRAPPERS[] = {"env", "exec", "command", "time", "nice", "nohup", "sudo"};
constexpr std::string_view SHELLS[] = {"sh", "bash", "zsh", "dash", "ksh"};
constexpr std::string_view MONOREPO_RUNNERS[] = {"turbo", "nx", "lerna"};
constexpr std::string_view PACKAGE_MANAGERS[] = {"npm", "pnpm", "yarn", "bun"};
constexpr std::string_view SCRIPT_RUNNERS[] = {"concurrently", "npm-run-all", "run-s", "run-p", "npx", "bunx", "pnpx"};
constexpr std::string_view RUN_WORDS[] = {"run", "run-script", "rum", "urn"};
constexpr std::string_view BUILT_INS[] = {"install", "i",      "ci",      "add",    "remove", "rm",     "uninstall", "update", "up",     "upgrade",
                             "exec",    "x",      "dlx",     "create", "init",   "link",   "unlink",    "publish", "pack",  "audit",
                             "outdated", "why",   "info",    "view",   "list",   "ls",     "config",    "cache",  "login",  "logout",
                             "whoami",  "version", "help",   "bin",    "root",   "prefix", "prune",     "dedupe", "rebuild", "import",
                             "patch",   "set",    "plugin",  "node",   "store",  "fetch",  "env"};
constexpr std::string_view INSTALL_LIKE[] = {"install", "i", "ci", "add", "update", "up", "upgrade", "rebuild"};
constexpr std::string_view PUBLISH_LIKE[] = {"pack", "publish"};
constexpr std::string_view SOURCE_ENDINGS[] = {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts"};
constexpr std::string_view FOLDER_OPTIONS[] = {"-C", "--prefix", "--dir", "--cwd"};
constexpr std::string_view WORKSPACE_OPTIONS[] = {"-w", "-F", "-r", "-ws", "--filter", "--workspace", "--workspaces", "--recursive"};

bool in(Words words, std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text's segments: split at line feeds, ";", "&" and "|" outside quotes.
std::vector<std::string_view> segments(std::string_view text) {
    std::vector<std::string_view> out;
    char quote = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == '\\' && quote == '"') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\\') {
            ++i;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '\n' || c == ';' || c == '&' || c == '|') {
            out.push_back(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    out.push_back(text.substr(begin));
    return out;
}

// One word of a segment: its cleaned text and where its raw form ends in the segment.
struct Word {
    std::string text;
    std::size_t end = 0;
};

std::vector<Word> words_of(std::string_view segment) {
    std::vector<Word> out;
    std::size_t at = 0;
    while (at < segment.size()) {
        while (at < segment.size() && is_space(segment[at])) ++at;
        std::size_t begin = at;
        while (at < segment.size() && !is_space(segment[at])) ++at;
        if (begin == at) break;
        std::string word;
        for (char c : segment.substr(begin, at - begin))
            if (c != '"' && c != '\'' && c != '\\' && c != '`') word.push_back(c);
        std::size_t lead = word.find_first_not_of("({");
        word = lead == std::string::npos ? "" : word.substr(lead);
        while (!word.empty() && (word.back() == ')' || word.back() == '}')) word.pop_back();
        if (!word.empty()) out.push_back({std::move(word), at});
    }
    return out;
}

bool is_assignment(std::string_view word) {
    auto eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view name = word.substr(0, eq);
    if (name.front() >= '0' && name.front() <= '9') return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string last_component(std::string_view word) {
    auto slash = word.rfind('/');
    return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

std::string unquoted(std::string_view text) {
    text = util::trim_ascii(text);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) text = text.substr(1, text.size() - 1 - 1);
    return std::string(text);
}

// The option's name before any "=".
std::string_view option_name(std::string_view word) { return word.substr(0, word.find('=')); }

std::vector<fs::path> resolve_all(const std::vector<fs::path>& bases, std::string_view argument) {
    std::vector<fs::path> out;
    for (const auto& base : bases)
        if (auto folder = resolve_folder(base, argument)) out.push_back(*folder);
    return out;
}

void add_unique(std::vector<fs::path>& folders, const fs::path& folder) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
}

// One package.json: the relative path shown in descriptions and its "scripts".
struct PackageFile {
    fs::path folder;      // relative to the workspace
    std::string display;  // "package.json", "packages/web/package.json"
    nlohmann::json scripts;
};

// The nearest package.json from `folder` up to the workspace folder; none when there is none.
Result<std::optional<PackageFile>> nearest_package(const fs::path& workspace, fs::path folder) {
    for (;;) {
        fs::path relative = folder / "package.json";
        auto found = repo::resolve_in_repo(workspace, relative);
        if (!found)
            return fail(fmt::format(PACKAGE_REFUSED, repo::display_path(folder.empty() ? workspace : workspace / folder), found.error().message));
        if (*found) {
            auto text = repo::read_text_file(**found, false);
            if (!text) return fail(fmt::format(PACKAGE_UNREADABLE, repo::display_path(**found), text.error().message));
            auto parsed = json_depth::parse(*text);
            if (parsed.is_discarded()) return fail(fmt::format(PACKAGE_NOT_JSON, repo::display_path(**found)));
            PackageFile file{folder, relative.lexically_normal().generic_string(), nlohmann::json::object()};
            if (parsed.is_object() && parsed.contains("scripts") && parsed["scripts"].is_object()) file.scripts = parsed["scripts"];
            return std::optional<PackageFile>(std::move(file));
        }
        if (folder.empty()) return std::optional<PackageFile>();
        folder = folder.parent_path();
    }
}

}  // namespace

std::optional<fs::path> resolve_folder(const fs::path& base, std::string_view argument) {
    if (argument.empty() || argument.find_first_of("$`*?") != std::string_view::npos || argument.front() == '/' || argument.front() == '~')
        return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : base)
        if (!part.empty() && part != ".") parts.push_back(part.string());
    std::size_t at = 0;
    while (at <= argument.size()) {
        std::size_t end = std::min(argument.find('/', at), argument.size());
        std::string_view part = argument.substr(at, end - at);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        at = end + 1;
    }
    fs::path folder;
    for (const auto& part : parts) folder /= part;
    return folder;
}

bool has_local_bin(const fs::path& workspace, const fs::path& folder, std::string_view name) {
    std::error_code error;
    return fs::exists(fs::symlink_status(workspace / folder / "node_modules" / ".bin" / std::string(name), error));
}

bool same_path_and_name(const ScriptKey& a, const ScriptKey& b) { return a.first == b.first && a.second == b.second; }

Result<void> find_script_calls(std::string_view text, const std::vector<fs::path>& folders, int nesting, std::vector<ScriptCall>& out) {
    std::vector<fs::path> candidates = folders;
    std::vector<fs::path> seen = folders;
    bool uncertain = false;
    bool undetermined = false;
    for (std::string_view raw : segments(text)) {
        std::string segment(util::trim_ascii(raw));
        auto phrase = [&] { return fail(fmt::format(WHICH_SCRIPT, segment)); };
        if (uncertain) candidates = seen;
        bool closes_subshell = raw.find(')') != std::string_view::npos;
        std::vector<Word> words = words_of(raw);
        std::size_t at = 0;
        // Assignments and wrappers before the command word, with their options.
        while (at < words.size() && (is_assignment(words[at].text) || in(WRAPPERS, last_component(words[at].text)))) {
            ++at;
            while (at < words.size() && words[at].text.starts_with("-")) at += words[at].text == "-n" ? 2 : 1;
        }
        if (at >= words.size()) {
            uncertain = uncertain || closes_subshell;
            continue;
        }
        std::string command = last_component(words[at].text);
        std::vector<std::string> rest;
        for (std::size_t i = at + 1; i < words.size(); ++i) rest.push_back(words[i].text);

        if (command == "cd" || command == "pushd") {
            std::size_t i = 0;
            while (i < rest.size() && rest[i].starts_with("-") && rest[i] != "-") ++i;
            std::vector<fs::path> resolved;
            if (i < rest.size() && rest[i] != "-" && !undetermined) resolved = resolve_all(candidates, rest[i]);
            if (resolved.empty()) {
                undetermined = true;
            } else {
                candidates = resolved;
                for (const auto& folder : resolved) add_unique(seen, folder);
            }
        } else if (command == "popd") {
            uncertain = true;
        } else if (in(SHELLS, command)) {
            for (std::size_t i = at + 1; i < words.size(); ++i) {
                const std::string& word = words[i].text;
                if (!word.starts_with("-") || word.starts_with("--")) continue;
                if (word.find('c') == std::string::npos) continue;
                if (undetermined || nesting + 1 > MAX_NESTING) return phrase();
                std::string inner = unquoted(std::string_view(raw).substr(words[i].end));
                if (auto found = find_script_calls(inner, candidates, nesting + 1, out); !found) return found;
                break;
            }
        } else if (in(MONOREPO_RUNNERS, command)) {
            return phrase();
        } else if (in(PACKAGE_MANAGERS, command) || in(SCRIPT_RUNNERS, command)) {
            if (undetermined) return phrase();
            bool manager = in(PACKAGE_MANAGERS, command);
            std::vector<fs::path> call_folders = candidates;
            std::vector<std::string> args;
            for (std::size_t i = 0; i < rest.size(); ++i) {
                const std::string& word = rest[i];
                if (manager && in(FOLDER_OPTIONS, option_name(word))) {
                    std::string value;
                    if (word.find('=') != std::string::npos) value = word.substr(word.find('=') + 1);
                    else if (i + 1 < rest.size()) value = rest[++i];
                    call_folders = resolve_all(call_folders, value);
                    if (call_folders.empty()) return phrase();
                } else if (manager && in(WORKSPACE_OPTIONS, option_name(word))) {
                    return phrase();
                } else if (!word.starts_with("-")) {
                    args.push_back(word);
                }
            }
            ScriptCall call{call_folders, {}, segment, std::nullopt};
            if (!manager) {
                if (nesting + 1 > MAX_NESTING) return phrase();
                std::string joined;
                for (const auto& arg : args) joined += (joined.empty() ? "" : " ") + arg;
                if (auto found = find_script_calls(joined, call_folders, nesting + 1, out); !found) return found;
                call.scripts = args;
            } else {
                if (!args.empty() && (args[0] == "workspace" || args[0] == "workspaces")) return phrase();
                auto run = std::find_if(args.begin(), args.end(), [](const std::string& arg) { return in(RUN_WORDS, arg); });
                if (run != args.end()) {
                    if (run + 1 != args.end()) call.named = *(run + 1);
                } else if (!args.empty() && !in(BUILT_INS, args[0]) && !(command == "npm" && args[0] == "start")) {
                    call.named = args[0] == "t" || args[0] == "tst" ? "test" : args[0];
                }
                auto add = [&call](std::string name) {
                    if (std::find(call.scripts.begin(), call.scripts.end(), name) == call.scripts.end()) call.scripts.push_back(std::move(name));
                };
                // pnpm installs a project whose dependencies are not installed yet before it
                // runs anything, with the project's install scripts first.
                if (command == "pnpm")
                    for (const char* name : {"install", "prepare"}) add(name);
                for (const auto& arg : args) {
                    if (in(RUN_WORDS, arg) || in(BUILT_INS, arg)) continue;
                    add(arg);
                    if (arg == "t" || arg == "tst") add("test");
                }
                // npm and yarn still run the old "prepublish" script on an install.
                if (args.empty() || in(INSTALL_LIKE, args[0]))
                    for (const char* name : {"install", "prepublish", "prepare"}) add(name);
                if (!args.empty() && in(PUBLISH_LIKE, args[0]))
                    for (const char* name : {"pack", "prepare", "publish", "prepublishOnly"}) add(name);
                if (call.named) add(*call.named);
            }
            if (!call.scripts.empty()) out.push_back(std::move(call));
        }
        if (closes_subshell) uncertain = true;
    }
    return {};
}

Result<void> resolve_package_scripts(std::string_view text, const fs::path& workspace, const fs::path& start, int level,
                                     std::vector<ResolvedScript>& out, VisitedScripts& visited) {
    std::vector<ScriptCall> calls;
    if (auto found = find_script_calls(text, {start}, 0, calls); !found) return found;
    if (calls.empty()) return {};
    if (level >= MAX_LEVELS) return fail(fmt::format(PAST_LEVELS, MAX_LEVELS));
    for (const auto& call : calls) {
        bool named_found = false;
        for (const auto& folder : call.folders) {
            auto package = nearest_package(workspace, folder);
            if (!package) return fail(package.error());
            if (!*package) continue;
            const PackageFile& file = **package;
            if (call.named && file.scripts.contains(*call.named) && file.scripts[*call.named].is_string()) named_found = true;
            for (const auto& name : call.scripts) {
                for (const std::string& script : {"pre" + name, name, "post" + name}) {
                    auto value = file.scripts.find(script);
                    if (value == file.scripts.end() || !value->is_string()) continue;
                    ScriptKey key{file.folder / "package.json", script};
                    if (std::any_of(visited.begin(), visited.end(), [&](const ScriptKey& seen) { return same_path_and_name(seen, key); })) continue;
                    visited.push_back(key);
                    if (visited.size() > MAX_SCRIPTS) return fail(fmt::format(PAST_SCRIPTS, MAX_SCRIPTS));
                    std::string body = value->get<std::string>();
                    out.push_back({fmt::format(DESCRIPTION, file.display, script), body});
                    if (auto deeper = resolve_package_scripts(body, workspace, file.folder, level + 1, out, visited); !deeper) return deeper;
                }
            }
        }
        if (call.named && !named_found) {
            const std::string& name = *call.named;
            bool passes = name.find('/') != std::string::npos ||
                          std::any_of(std::begin(SOURCE_ENDINGS), std::end(SOURCE_ENDINGS), [&](std::string_view end) { return name.ends_with(end); }) ||
                          std::any_of(call.folders.begin(), call.folders.end(), [&](const fs::path& folder) { return has_local_bin(workspace, folder, name); });
            if (!passes) return fail(fmt::format(NO_SCRIPT, call.segment, name));
        }
    }
    return {};
}

}  // namespace qir::kestrum::project_commands
