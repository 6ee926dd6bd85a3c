// What a folder's files show about the project, for the wizard to propose: stacks with their
// evidence, the package manager, the git remote, hosting and default branch. Files only,
// through the safe reader: no program is started (not even git), and nothing here fails.
#include "kestrum/setup/detect.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "kestrum/setup/answers.hpp"
#include "kestrum/setup/checks.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace qir::kestrum::setup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view GITHUB_HOST = "github.com";
constexpr const char* WORKTREE_NOTE = "This folder is a linked git worktree; set up the main repo folder instead.";
constexpr const char* SECRET_NOTE = "The remote in .git/config carries a password or token, so QIR did not copy it. Enter it without credentials.";
constexpr const char* UNRECORDABLE_NOTE = "The remote in .git/config is not a URL QIR can record; enter it by hand.";
// There is no Local app to open from a command line here: the owner starts the site in it.
constexpr const char* LOCAL_APP_NOTE = "Start the site in the Local app.";
constexpr std::size_t THEME_HEADER_LINES = 30;

struct Remote {
    std::string name;
    std::string url;
};

// The remotes of ".git/config": url lines of [remote "name"] sections, in file order.
std::vector<Remote> config_remotes(std::string_view config) {
    std::vector<Remote> remotes;
    std::string section;
    for (const std::string& raw : file_lines(config)) {
        std::string_view line = unicode::trim_white_space(raw);
        if (line.starts_with('[')) {
            section = line;
            continue;
        }
        if (!(section.starts_with("[remote \"") && section.ends_with("\"]") && section.size() >= 11)) continue;
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || !text::equal_ignoring_ascii_case(unicode::trim_white_space(line.substr(0, equals)), "url")) continue;
        remotes.push_back({section.substr(9, section.size() - 11), std::string(unicode::trim_white_space(line.substr(equals + 1)))});
    }
    return remotes;
}

std::string host_of(std::string_view url) {
    url = unicode::trim_white_space(url);
    std::string_view host;
    if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        host = url.substr(scheme + 3);
        host = host.substr(0, host.find_first_of("/?#"));
        if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
        host = host.substr(0, host.find(':'));
    } else {
        host = url.substr(0, url.find(':'));
        if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    }
    return text::ascii_lower(host);
}

// Whether one of the refs that name `branch` exists, loose or packed.
bool has_branch(const fs::path& root, const std::optional<std::string>& packed, std::string_view branch) {
    if (repo::exists_without_symlink(root, fmt::format(".git/refs/heads/{}", branch)) ||
        repo::exists_without_symlink(root, fmt::format(".git/refs/remotes/origin/{}", branch)))
        return true;
    if (!packed) return false;
    for (const std::string& line : file_lines(*packed))
        if (line.ends_with(fmt::format(" refs/heads/{}", branch)) || line.ends_with(fmt::format(" refs/remotes/origin/{}", branch))) return true;
    return false;
}

void read_default_branch(const fs::path& root, GitFacts& git) {
    const auto packed = repo::read_repo_text(root, ".git/packed-refs");
    if (auto origin_head = ref_after_prefix(repo::read_repo_text(root, ".git/refs/remotes/origin/HEAD"), "ref: refs/remotes/origin/")) {
        git.default_branch = origin_head;
        return;
    }
    for (const char* branch : {"main", "master"})
        if (has_branch(root, packed, branch)) {
            git.default_branch = branch;
            return;
        }
    if (auto current = ref_after_prefix(repo::read_repo_text(root, ".git/HEAD"), "ref: refs/heads/")) {
        git.default_branch = current;
        git.branch_guessed = true;
    }
}

GitFacts git_facts(const fs::path& root) {
    GitFacts git;
    auto status = repo::link_metadata(root / ".git");
    if (!status) return git;
    if (S_ISREG(status->st_mode)) {
        git.is_repo = true;
        git.remote_note = WORKTREE_NOTE;
        return git;
    }
    if (!S_ISDIR(status->st_mode)) return git;
    git.is_repo = true;
    const auto remotes = config_remotes(repo::read_repo_text(root, ".git/config").value_or(""));
    auto chosen = std::find_if(remotes.begin(), remotes.end(), [](const Remote& r) { return r.name == "origin"; });
    if (chosen == remotes.end()) chosen = remotes.begin();
    if (chosen != remotes.end()) {
        if (repo::remote_has_secret(chosen->url)) {
            git.remote_note = SECRET_NOTE;
        } else if (!repo::check_remote(chosen->url).empty()) {
            git.remote_note = UNRECORDABLE_NOTE;
        } else {
            git.remote = chosen->url;
            git.hosting = hosting_of(chosen->url);
        }
    }
    read_default_branch(root, git);
    return git;
}

void add_if_exists(const fs::path& root, std::vector<std::string>& evidence, std::string_view path) {
    if (repo::exists_without_symlink(root, path)) evidence.push_back(fmt::format("{} exists", path));
}

bool has_theme_header(const std::optional<std::string>& style) {
    if (!style) return false;
    auto lines = file_lines(*style);
    for (std::size_t i = 0; i < lines.size() && i < THEME_HEADER_LINES; ++i)
        if (lines[i].find("Theme Name:") != std::string::npos) return true;
    return false;
}

bool has_script(const std::optional<json>& package, std::string_view script) {
    return package && package->is_object() && package->contains("scripts") && (*package)["scripts"].is_object() &&
           (*package)["scripts"].contains(std::string(script));
}

bool has_stack(const std::vector<DetectedStack>& stacks, std::string_view id) {
    return std::any_of(stacks.begin(), stacks.end(), [&](const DetectedStack& s) { return s.id == id; });
}

LocalDevAnswers suggest_local_dev(const ProjectDetection& found, const std::optional<json>& package, const std::string& slug) {
    const bool compose = has_stack(found.stacks, "docker-compose");
    const LocalDevAnswers compose_up{"docker-compose", "docker compose up -d", "http://localhost", ""};
    const std::string manager = found.package_manager.value_or("npm");
    const std::string primary = found.primary.value_or("");
    if (primary == "wordpress") return {"other", "", fmt::format("http://{}.local", slug), LOCAL_APP_NOTE};
    if (primary == "nextjs") return {"npm-dev", script_command(manager, "dev"), "http://localhost:3000", ""};
    if (primary == "django") return compose ? compose_up : LocalDevAnswers{"other", "", "", "python manage.py runserver"};
    if (primary == "laravel") return compose ? compose_up : LocalDevAnswers{"valet", "valet link", fmt::format("http://{}.test", slug), ""};
    if (primary == "node") {
        const bool dev = has_script(package, "dev");
        if (compose && !dev) return compose_up;
        const bool vite = package && package_depends_on(*package, "vite");
        return {"npm-dev", script_command(manager, dev ? "dev" : "start"), vite ? "http://localhost:5173" : "http://localhost:3000", ""};
    }
    if (primary == "static") return {"other", "", "", "Open index.html in a browser."};
    return compose ? compose_up : LocalDevAnswers{};
}

std::vector<repo::Gate> suggest_tests(const ProjectDetection& found, const std::optional<json>& package, const std::optional<json>& composer) {
    std::vector<repo::Gate> gates;
    auto add = [&](std::string name, std::string command) {
        if (std::none_of(gates.begin(), gates.end(), [&](const auto& g) { return g.name == name; })) gates.push_back({std::move(name), std::move(command)});
    };
    const std::string manager = found.package_manager.value_or("npm");
    if (package && package->is_object() && package->contains("scripts") && (*package)["scripts"].is_object()) {
        const json& scripts = (*package)["scripts"];
        for (const char* script : {"lint", "typecheck", "type-check", "test"}) {
            auto value = scripts.find(script);
            if (value == scripts.end() || !value->is_string()) continue;
            std::string_view name = script;
            if (name == "lint") add("lint", script_command(manager, script));
            else if (name == "test") {
                if (value->get<std::string>().find("no test specified") == std::string::npos) add("unit", script_command(manager, script));
            } else add("typecheck", script_command(manager, script));
        }
    }
    if (composer && composer->is_object() && composer->contains("scripts") && (*composer)["scripts"].is_object() &&
        (*composer)["scripts"].contains("test"))
        add("unit", "composer test");
    if (found.primary == "django") add("unit", "python manage.py test");
    return gates;
}

void push_stack(std::vector<DetectedStack>& stacks, std::string id, std::string label, std::vector<std::string> evidence) {
    if (!evidence.empty()) stacks.push_back({std::move(id), std::move(label), std::move(evidence)});
}

}  // namespace

bool package_depends_on(const json& package, std::string_view name) {
    if (!package.is_object()) return false;
    for (const char* group : {"dependencies", "devDependencies", "peerDependencies"}) {
        auto members = package.find(group);
        if (members != package.end() && members->is_object() && members->contains(std::string(name))) return true;
    }
    return false;
}

std::string script_command(std::string_view manager, std::string_view script) {
    if (manager == "npm") return script == "test" ? "npm test" : fmt::format("npm run {}", script);
    if (manager == "bun") return fmt::format("bun run {}", script);
    return fmt::format("{} {}", manager, script);
}

std::string site_slug(std::string_view name) {
    std::string slug;
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) slug += c;
        else if (c >= 'A' && c <= 'Z') slug += static_cast<char>(c - 'A' + 'a');
        else if (!slug.empty() && !slug.ends_with('-') && (static_cast<unsigned char>(c) & 0xC0) != 0x80) slug += '-';
    }
    while (slug.ends_with('-')) slug.pop_back();
    return slug.empty() ? "site" : slug;
}

std::optional<std::string> ref_after_prefix(const std::optional<std::string>& text, std::string_view prefix) {
    if (!text) return std::nullopt;
    std::string_view trimmed = unicode::trim_white_space(*text);
    if (!trimmed.starts_with(prefix)) return std::nullopt;
    std::string_view rest = unicode::trim_white_space(trimmed.substr(prefix.size()));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::string hosting_of(std::string_view url) {
    const std::string host = host_of(url);
    if (host == GITHUB_HOST || host.ends_with(fmt::format(".{}", GITHUB_HOST))) return "github";
    if (host.find("gitlab") != std::string::npos) return "gitlab";
    return "other";
}

ProjectDetection detect_project(const fs::path& root) {
    ProjectDetection found;
    const std::string name = root.has_filename() ? unicode::lossy_utf8(root.filename().string()) : "project";
    const auto package = repo::read_repo_json(root, "package.json");
    const auto composer = repo::read_repo_json(root, "composer.json");

    std::vector<std::string> wordpress;
    if (has_theme_header(repo::read_repo_text(root, "style.css"))) wordpress.push_back("style.css has a WordPress theme header");
    for (const char* path : {"wp-config.php", "wp-config-sample.php", "wp-content/themes", "wp-content/plugins", "wp-includes"})
        add_if_exists(root, wordpress, path);
    push_stack(found.stacks, "wordpress", "WordPress", wordpress);

    if (package) {
        if (repo::exists_without_symlink(root, "pnpm-lock.yaml")) found.package_manager = "pnpm";
        else if (repo::exists_without_symlink(root, "yarn.lock")) found.package_manager = "yarn";
        else if (repo::exists_without_symlink(root, "bun.lockb") || repo::exists_without_symlink(root, "bun.lock")) found.package_manager = "bun";
        else found.package_manager = "npm";
        if (package_depends_on(*package, "next")) {
            push_stack(found.stacks, "nextjs", "Next.js", {"package.json depends on next"});
        } else {
            std::vector<std::string> node{"package.json exists"};
            if (package_depends_on(*package, "vite")) node.push_back("package.json depends on vite");
            push_stack(found.stacks, "node", "Node.js", node);
        }
    }
    std::vector<std::string> django, laravel, php, compose;
    add_if_exists(root, django, "manage.py");
    push_stack(found.stacks, "django", "Django", django);
    add_if_exists(root, laravel, "artisan");
    push_stack(found.stacks, "laravel", "Laravel", laravel);
    if (composer && !repo::exists_without_symlink(root, "artisan")) php.push_back("composer.json exists");
    push_stack(found.stacks, "php", "PHP (Composer)", php);
    for (const char* path : {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}) add_if_exists(root, compose, path);
    push_stack(found.stacks, "docker-compose", "Docker Compose", compose);
    if (!package && !composer && !has_stack(found.stacks, "django") && !has_stack(found.stacks, "laravel") &&
        !has_stack(found.stacks, "wordpress") && repo::exists_without_symlink(root, "index.html"))
        push_stack(found.stacks, "static", "Static site", {"index.html exists, no package.json"});

    for (const char* id : {"wordpress", "nextjs", "django", "laravel", "node", "php", "static"})
        if (has_stack(found.stacks, id)) {
            found.primary = id;
            break;
        }
    found.git = git_facts(root);

    Answers& suggested = found.suggested;
    suggested.name = name;
    const std::string& hosting = found.git.hosting;
    const bool hosted = hosting != "none";
    suggested.git = {.hosting = hosting,
                     .remote = found.git.remote.value_or(""),
                     .default_branch = found.git.default_branch.value_or("main"),
                     .branch_policy = "ticket-branch",
                     .push = hosted ? "ask" : "never",
                     .pull = hosted ? "ask" : "never",
                     .pr = hosting == "github" || hosting == "gitlab" ? "ask" : "never"};
    suggested.local_dev = suggest_local_dev(found, package, site_slug(name));
    suggested.tests = suggest_tests(found, package, composer);
    suggested.deploy.method = repo::exists_without_symlink(root, ".github/workflows") || repo::exists_without_symlink(root, ".gitlab-ci.yml") ? "ci" : "";
    suggested = normalize_answers(std::move(suggested));
    return found;
}

}  // namespace qir::kestrum::setup
