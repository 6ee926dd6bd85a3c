#include "kestrum/repo/hardened_git.hpp"

#include "core/git_run.hpp"
#include "core/pattern.hpp"
#include "core/unicode.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>

namespace qir::kestrum::repo {
namespace {

namespace fs = std::filesystem;

constexpr const char* GIT_FAILED = "git: {}";
constexpr std::string_view BATCH_SSH = "ssh -o BatchMode=yes";
constexpr std::size_t FAILURE_LINES = 6;
constexpr std::size_t FAILURE_CHARS = 600;

// Inherited by the application, these could point git at another repository or index.
constexpr const char* REMOVED_VARIABLES[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};

bool has_env(const char* name) { return std::getenv(name) != nullptr; }

// Whether the user configured an ssh command at this level; a failing read counts as no.
bool ssh_command_configured(const fs::path& folder, const char* level) {
    auto value = git_local(folder, {"config", level, "--get", "core.sshCommand"});
    return value && !unicode::trim_white_space(*value).empty();
}

}  // namespace

Result<std::string> git(const fs::path& folder, const std::vector<std::string>& args) {
    Command settings;
    apply_noninteractive_env(settings, folder);
    auto run = git_run::run(folder, args, {.reach = git_run::Reach::Remote, .limit = GIT_LIMIT, .env = settings.env});
    if (!run) return fail(fmt::format(GIT_FAILED, run.error()));
    if (run->success) return std::move(run->stdout_text);
    return fail(failure_text(run->stderr_text));
}

Result<std::string> git_local(const fs::path& folder, const std::vector<std::string>& args) {
    auto run = git_run::run(folder, args);
    if (!run) return fail(fmt::format(GIT_FAILED, run.error()));
    if (run->success) return std::move(run->stdout_text);
    return fail(redact_urls(unicode::trim_white_space(run->stderr_text)));
}

void apply_noninteractive_env(Command& command, const fs::path& folder) {
    command.set_env("GIT_TERMINAL_PROMPT", "0");
    command.set_env("GCM_INTERACTIVE", "never");
    command.set_env("SSH_ASKPASS_REQUIRE", "never");
    bool user_chose_ssh = has_env("GIT_SSH_COMMAND") || has_env("GIT_SSH") || ssh_command_configured(folder, "--global") ||
                          ssh_command_configured(folder, "--system");
    if (!user_chose_ssh) command.set_env("GIT_SSH_COMMAND", std::string(BATCH_SSH));
    for (const char* name : REMOVED_VARIABLES) command.remove_env(name);
}

std::string failure_text(std::string_view stderr_text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', start);
        if (end == std::string_view::npos) end = stderr_text.size();
        std::string_view line = stderr_text.substr(start, end - start);
        if (!unicode::trim_white_space(line).empty()) lines.push_back(redact_urls(unicode::trim_end_white_space(line)));
        start = end + 1;
    }
    std::size_t first = lines.size() > FAILURE_LINES ? lines.size() - FAILURE_LINES : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += " | ";
        joined += lines[i];
    }
    std::string clean;
    for (std::size_t at = 0; at < joined.size();) {
        auto step = unicode::decode_at(joined, at);
        bool control = step.cp && (*step.cp < 0x20 || (*step.cp >= 0x7F && *step.cp <= 0x9F));
        if (!control) clean.append(joined, at, step.length);
        at += step.length;
    }
    if (unicode::char_count(clean) > FAILURE_CHARS) return std::string(unicode::first_chars(clean, FAILURE_CHARS)) + "…";
    return clean;
}

std::string display_path(const fs::path& path) {
    constexpr std::string_view VERBATIM_UNC_PREFIX = R"(\\?\UNC\)";
    constexpr std::string_view VERBATIM_PREFIX = R"(\\?\)";
    std::string text = unicode::lossy_utf8(path.native());
    if (text.starts_with(VERBATIM_UNC_PREFIX)) return R"(\\)" + text.substr(VERBATIM_UNC_PREFIX.size());
    if (text.starts_with(VERBATIM_PREFIX)) text.erase(0, VERBATIM_PREFIX.size());
    return text;
}

bool is_run_branch(std::string_view branch, std::string_view id) {
    static const pattern::Pattern RUN_BRANCH(R"(\A(?:feat|fix|chore|docs|refactor|test)/(L-[1-9][0-9]*)-[a-z0-9]+(?:-[a-z0-9]+)*\z)");
    auto match = RUN_BRANCH.find(branch);
    return match && match->group(1) == id;
}

std::optional<RemoteRepo> parse_remote_repo(std::string_view remote) {
    static const pattern::Pattern HOST(R"(\A[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*(:[0-9]{1,5})?\z)");
    static const pattern::Pattern PATH(R"(\A[A-Za-z0-9_][A-Za-z0-9._-]*(?:/[A-Za-z0-9_][A-Za-z0-9._-]*)+\z)");
    std::string_view text = unicode::trim_white_space(remote);
    std::string host;
    std::string path;
    if (std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
        std::string scheme = unicode::to_lower(text.substr(0, scheme_end));
        std::string_view rest = text.substr(scheme_end + 3);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        std::string_view authority = rest.substr(0, slash);
        path = std::string(rest.substr(slash + 1));
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        if (scheme != "http" && scheme != "https") authority = authority.substr(0, authority.find(':'));
        host = std::string(authority);
    } else {
        std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view before = text.substr(0, colon);
        if (std::size_t at = before.rfind('@'); at != std::string_view::npos) before = before.substr(at + 1);
        host = std::string(before);
        path = std::string(text.substr(colon + 1));
    }
    host = unicode::to_lower(host);
    while (path.ends_with('/')) path.pop_back();
    if (path.size() > 3 && path.ends_with(".git")) path.resize(path.size() - 4);
    if (!HOST.matches(host) || !PATH.matches(path)) return std::nullopt;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find('/', start), path.size());
        std::string_view segment = std::string_view(path).substr(start, end - start);
        if (segment == "." || segment == "..") return std::nullopt;
        start = end + 1;
    }
    return RemoteRepo{std::move(host), std::move(path)};
}

std::optional<std::string> find_request_link(std::string_view text, std::string_view host) {
    const std::string prefix = fmt::format("https://{}/", host);
    constexpr std::string_view STRIPPED = "\"'(),<>";
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && unicode::white_space_at(text, at)) at += unicode::white_space_at(text, at);
        std::size_t end = at;
        while (end < text.size() && !unicode::white_space_at(text, end)) end += unicode::decode_at(text, end).length;
        std::string_view word = text.substr(at, end - at);
        at = end;
        while (!word.empty() && STRIPPED.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
        while (!word.empty() && STRIPPED.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
        if (word.empty() || !unicode::to_lower(word).starts_with(prefix) || word.find('@') != std::string_view::npos) continue;
        if (std::ranges::all_of(word, [](char c) { return c >= 0x21 && c <= 0x7e; })) return std::string(word);
    }
    return std::nullopt;
}

bool probe_is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::vector<fs::path> probe_sub_folders(const fs::path& folder) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_error;
        fs::path joined = folder / it->path().filename();
        if (fs::is_directory(joined, type_error)) folders.push_back(std::move(joined));
    }
    if (ec) return {};
    std::ranges::sort(folders);
    return folders;
}

std::optional<std::string> probe_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value || !unicode::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::string redact_url(std::string_view word) {
    constexpr std::string_view SEPARATOR = "://";
    std::size_t cut = word.find(SEPARATOR);
    if (cut == std::string_view::npos) return std::string(word);
    std::string out(word.substr(0, cut));
    std::size_t start = cut + SEPARATOR.size();
    for (;;) {
        std::size_t next = word.find(SEPARATOR, start);
        std::string_view piece = word.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        out += SEPARATOR;
        std::string_view rest = piece;
        if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
            out += "***";
            rest = rest.substr(at);
        }
        if (std::size_t query = rest.find('?'); query != std::string_view::npos) {
            out.append(rest.substr(0, query));
            out += "?***";
            if (piece.ends_with('\'') || piece.ends_with('"')) out += piece.back();
        } else {
            out.append(rest);
        }
        if (next == std::string_view::npos) return out;
        start = next + SEPARATOR.size();
    }
}

std::string redact_urls(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (std::size_t space = unicode::white_space_at(text, at)) {
            out.append(text.substr(at, space));
            at += space;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && unicode::white_space_at(text, end) == 0) end += unicode::decode_at(text, end).length;
        out += redact_url(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace qir::kestrum::repo
