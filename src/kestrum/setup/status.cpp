// The set-up wizard's first look at a folder: may it be set up (and if not, the one reason),
// what its project file holds, what the folder shows and proposes, and which developer tools
// this computer has. Only reads.
#include "kestrum/setup/status.hpp"

#include "core/unicode.hpp"
#include "core/util.hpp"
#include "core/yaml_subset.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "kestrum/setup/answers.hpp"
#include "kestrum/setup/checks.hpp"
#include "kestrum/setup/detect.hpp"
#include "kestrum/setup/dev_tools.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::kestrum::setup {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;
using yaml_subset::YamlValue;

constexpr const char* OS = "linux";
constexpr const char* CANT_READ_FILE = "QIR can't read {}: {}";
constexpr const char* GIT_NOTE =
    "Install Git with your system's package manager (on Debian or Ubuntu: sudo apt install git); the link explains the other ways.";

struct Tool {
    const char* id;
    const char* label;
    const char* install_url;
};
constexpr Tool TOOLS[] = {
    {"git", "Git", "https://git-scm.com/download/linux"},
    {"node", "Node.js", "https://nodejs.org/en/download"},
    {"php", "PHP", "https://www.php.net/manual/en/install.unix.php"},
    {"docker", "Docker", "https://docs.docker.com/desktop/setup/install/linux/"},
    {"python", "Python", "https://www.python.org/downloads/source/"},
};

Ordered tools_json(const std::vector<std::string>& search_folders, const fs::path& home) {
    Ordered tools = Ordered::array();
    const ToolProbe probe = system_tool_probe();
    for (const Tool& tool : TOOLS) {
        auto path = locate_tool(tool.id, OS, search_folders, home, probe);
        Ordered row;
        row["id"] = tool.id;
        row["label"] = tool.label;
        row["path"] = path ? Ordered(*path) : Ordered();
        row["install_url"] = tool.install_url;
        row["note"] = !path && std::string_view(tool.id) == "git" ? Ordered(GIT_NOTE) : Ordered();
        tools.push_back(std::move(row));
    }
    return tools;
}

std::string text_at(const YamlValue* mapping, std::string_view key) {
    if (!mapping || mapping->kind != YamlValue::Kind::Map) return {};
    const YamlValue* value = mapping->get(key);
    return value && value->kind == YamlValue::Kind::Str ? value->text : std::string();
}

const YamlValue* child(const YamlValue* mapping, std::string_view key) {
    return mapping && mapping->kind == YamlValue::Kind::Map ? mapping->get(key) : nullptr;
}

// A local address that carries credentials is not shown back.
bool url_has_credentials(std::string_view url) {
    std::size_t scheme = url.find("://");
    return scheme != std::string_view::npos && url.find('@', scheme + 3) != std::string_view::npos;
}

Answers saved_answers(const YamlValue& document) {
    const YamlValue* environment = child(&document, "environment");
    const YamlValue* git = child(environment, "git");
    const YamlValue* local = child(environment, "local_dev");
    const YamlValue* deploy = child(environment, "deploy");
    Answers saved;
    saved.name = text_at(&document, "name");
    saved.git = {text_at(git, "hosting"), text_at(git, "remote"), text_at(git, "default_branch"), text_at(git, "branch_policy"),
                 text_at(git, "push"),    text_at(git, "pull"),   text_at(git, "pr")};
    saved.local_dev = {text_at(local, "method"), text_at(local, "start_command"), text_at(local, "url"), text_at(local, "notes")};
    saved.deploy = {text_at(deploy, "method"), text_at(deploy, "notes")};
    if (const YamlValue* tests = child(environment, "tests"); tests && tests->kind == YamlValue::Kind::Map)
        for (const auto& entry : tests->entries)
            if (auto gate = gate_from_entry(entry)) saved.tests.push_back(std::move(*gate));
    if (!repo::check_remote(saved.git.remote).empty() || repo::remote_has_secret(saved.git.remote)) saved.git.remote.clear();
    if (url_has_credentials(saved.local_dev.url)) saved.local_dev.url.clear();
    return saved;
}

Ordered answers_json(const Answers& answers) {
    Ordered out;
    write_answers_json(out, answers);
    return out;
}

}  // namespace

std::optional<repo::Gate> gate_from_entry(const yaml_subset::YamlEntry& entry) {
    if (entry.key.kind != YamlValue::Kind::Str) return std::nullopt;
    std::string command = entry.value.kind == YamlValue::Kind::Str ? std::string(unicode::trim_white_space(entry.value.text)) : std::string();
    return repo::Gate{entry.key.text, std::move(command)};
}

Result<Ordered> setup_status(std::string_view workspace, const std::vector<std::string>& roots) {
    auto resolved = repo::resolve_workspace(workspace, roots);
    if (!resolved) return fail(resolved.error().message);
    const fs::path& folder = *resolved;

    std::vector<std::string> search_folders;
    if (const char* path = std::getenv("PATH")) search_folders = split_search_path(path);
    const fs::path home = util::home_dir().value_or(fs::path());

    const ProjectDetection detection = detect_project(folder);
    bool eligible = true, full_kestrum = false, exists = false, is_lite = false;
    std::optional<std::string> refused;
    std::vector<std::string> contract_errors;
    std::optional<Answers> saved;

    repo::RepoRead file = read_project_file(folder);
    if (file.kind == repo::RepoRead::Kind::Failure) {
        eligible = false;
        refused = fmt::format(CANT_READ_FILE, PROJECT_FILE, file.text);
    } else if (file.kind == repo::RepoRead::Kind::Content) {
        exists = true;
        if (names_full_kestrum(file.text)) {
            eligible = false;
            full_kestrum = true;
            refused = FULL_KESTRUM_FILE;
        } else if (auto document = yaml_subset::parse_yaml(file.text); !document) {
            eligible = false;
            refused = NOT_YAML_FILE;
        } else if (auto message = check_profile(*document)) {
            eligible = false;
            refused = *message;
        }
        contract_errors = repo::validate(file.text);
        is_lite = contract_errors.empty();
        if (auto document = yaml_subset::parse_yaml(file.text)) saved = saved_answers(*document);
    }
    if (auto finding = check_repo_placement(folder)) {
        eligible = false;
        full_kestrum = full_kestrum || finding->inside_full_kestrum;
        refused = finding->message;
    }

    Ordered status;
    status["workspace"] = repo::display_path(folder);
    status["os"] = OS;
    status["eligible"] = eligible;
    status["refused"] = refused ? Ordered(*refused) : Ordered();
    status["full_kestrum"] = full_kestrum;
    status["exists"] = exists;
    status["is_lite"] = is_lite;
    status["contract_errors"] = contract_errors;
    status["saved"] = saved ? answers_json(*saved) : Ordered();
    Ordered stacks = Ordered::array();
    for (const auto& stack : detection.stacks) stacks.push_back({{"id", stack.id}, {"label", stack.label}, {"evidence", stack.evidence}});
    status["detected"] = {{"stacks", std::move(stacks)},
                          {"primary", detection.primary ? Ordered(*detection.primary) : Ordered()},
                          {"package_manager", detection.package_manager ? Ordered(*detection.package_manager) : Ordered()}};
    const GitFacts& git = detection.git;
    auto optional = [](const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(); };
    status["git"] = {{"is_repo", git.is_repo},
                     {"remote", optional(git.remote)},
                     {"remote_note", optional(git.remote_note)},
                     {"default_branch", optional(git.default_branch)},
                     {"branch_guessed", git.branch_guessed},
                     {"hosting", git.hosting}};
    status["suggested"] = answers_json(detection.suggested);
    status["tools"] = tools_json(search_folders, home);
    return status;
}

Result<Ordered> project_setup_status(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto roots = fs_scope::allowed_roots(app);
    auto done = rt::on_blocking_pool([workspace, roots] { return setup_status(workspace, roots); });
    if (!done) return fail(done.error());
    return std::move(*done);
}

}  // namespace qir::kestrum::setup
