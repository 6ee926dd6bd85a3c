#include "kestrum/lite/run.hpp"

#include "core/limited_run.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/repo/contract.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/setup/answers.hpp"

#include <fmt/core.h>

#include <fstream>

namespace qir::kestrum_lite {
namespace {

namespace fs = std::filesystem;

constexpr const char* GIT_START_FAILED = "Failed to run git: {}";
constexpr std::string_view EXCLUDE_LINE = ".qir-worktrees/";

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

fs::path resolved_against(std::string_view text, const fs::path& base) {
    fs::path path{std::string(text)};
    return text.starts_with("/") ? path : base / path;
}

}  // namespace

Result<std::string> git_output(const fs::path& folder, const std::vector<std::string>& args) {
    auto run = limited_run::run_with_limit({.program = "git", .args = args, .folder = folder}, std::nullopt);
    if (!run) return fail(fmt::format(GIT_START_FAILED, run.error()));
    if (!run->success) return fail(redact_urls(run->stderr_text));
    return std::move(run->stdout_text);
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
        out += project_setup::redact_url(text.substr(at, end - at));
        at = end;
    }
    return out;
}

std::optional<std::string> resolve_commit(const fs::path& folder, std::string_view revision) {
    auto out = lite_git::git_local(folder, {"rev-parse", "--verify", "--quiet", std::string(revision)});
    if (!out) return std::nullopt;
    std::string_view id = unicode::trim_white_space(*out);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

bool is_repo_or_own_worktree(const fs::path& folder, const fs::path& repository) {
    auto real_folder = canonical_or_none(folder);
    auto real_repository = canonical_or_none(repository);
    if (!real_folder || !real_repository) return false;
    if (*real_folder == *real_repository) return true;

    fs::path dot_git = *real_folder / ".git";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(dot_git, ec))) return false;
    auto text = util::read_text(dot_git);
    if (!text) return false;
    std::optional<fs::path> admin;
    for (std::string_view rest = *text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("gitdir:")) {
            admin = resolved_against(unicode::trim_white_space(line.substr(7)), *real_folder);
            break;
        }
    }
    if (!admin) return false;
    auto real_admin = canonical_or_none(*admin);
    auto worktrees = canonical_or_none(*real_repository / ".git" / "worktrees");
    if (!real_admin || !worktrees || real_admin->parent_path() != *worktrees) return false;

    auto back = util::read_text(*real_admin / "gitdir");
    if (!back) return false;
    std::string_view back_text = unicode::trim_white_space(*back);
    if (back_text.empty()) return false;
    auto real_back = canonical_or_none(resolved_against(back_text, *real_admin));
    auto own_dot_git = canonical_or_none(dot_git);
    return real_back && own_dot_git && *real_back == *own_dot_git;
}

void exclude_worktrees(const fs::path& repository) {
    // Through the hardened layer: an inherited GIT_DIR must not aim the line at another repository.
    auto common_text = lite_git::git_local(repository, {"rev-parse", "--git-common-dir"});
    if (!common_text) return;
    fs::path common = resolved_against(unicode::trim_white_space(*common_text), repository);
    fs::path info = common / "info";
    fs::path exclude = info / "exclude";
    std::string text = util::read_text(exclude).value_or("");
    for (std::string_view rest = text; !rest.empty();) {
        std::size_t end = rest.find('\n');
        if (unicode::trim_white_space(rest.substr(0, end)) == EXCLUDE_LINE) return;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::error_code ec;
    fs::create_directories(info, ec);
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += EXCLUDE_LINE;
    text += '\n';
    std::ofstream out(exclude, std::ios::binary | std::ios::trunc);
    out << text;  // best effort: a failed write leaves the repository's status noisier, nothing more
}

std::vector<Section> markdown_sections(std::string_view text) {
    std::vector<Section> sections{Section{}};
    Section* current = &sections.front();
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > 2 && line.starts_with("## ")) {
            std::string heading(lite_contract::trim_contract_space(line.substr(3)));
            auto same = std::ranges::find(sections, heading, &Section::heading);
            if (same == sections.end()) {
                sections.push_back(Section{.heading = std::move(heading), .lines = {}});
                current = &sections.back();
            } else {
                current = &*same;
            }
            continue;
        }
        current->lines.emplace_back(line);
    }
    return sections;
}

const std::vector<std::string>* section_by_heading(const std::vector<Section>& sections, std::string_view heading) {
    for (const Section& section : sections)
        if (section.heading == heading) return &section.lines;
    return nullptr;
}

}  // namespace qir::kestrum_lite
