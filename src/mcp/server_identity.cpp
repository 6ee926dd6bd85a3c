#include "mcp/server_identity.hpp"

#include "core/file_read.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "mcp/mcp.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include <sys/stat.h>

namespace qir::mcp {
namespace {

constexpr const char* NO_LONGER_OFFERED = "'{}' is no longer offered by the MCP server {}.";
constexpr const char* CHANGED_AFTER_CHECK = "`{}` was not run: the MCP server {} changed after it was checked.";
constexpr const char* UNFIXED_LAUNCH =
    "it is started through {}, so its code can change without QIR seeing it (only QIR's built-in servers, remote servers and a "
    "fixed package version such as npx -y package@1.2.3 can be approved in advance)";
constexpr std::string_view UNREADABLE = "unreadable";
constexpr std::array<std::string_view, 4> RUNNER_SUFFIXES{".exe", ".cmd", ".bat", ".ps1"};

// An absolute path whose last component has an extension: a file the launch runs or reads.
bool names_program_file(std::string_view element) {
    if (!element.starts_with('/')) return false;
    std::string_view last = element.substr(element.rfind('/') + 1);
    if (last == "..") return false;
    std::size_t dot = last.find('.', 1);
    return dot != std::string_view::npos;
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
    return a && b && a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// "name@1.2.3", the scoped "@scope/name@1.2.3" included.
bool pinned_npm_package(std::string_view argument) {
    std::size_t at = argument.rfind('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view name = argument.substr(0, at);
    std::string_view version = argument.substr(at + 1);
    if (name.starts_with('@')) {
        std::string_view rest = name.substr(1);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return false;
        if (!is_valid_package_name(rest.substr(0, slash)) || !is_valid_package_name(rest.substr(slash + 1))) return false;
    } else if (!is_valid_package_name(name)) {
        return false;
    }
    return is_exact_version(version);
}

bool pinned_python_package(std::string_view argument) {
    std::size_t equals = argument.find("==");
    if (equals == std::string_view::npos) return false;
    return is_valid_package_name(argument.substr(0, equals)) && is_exact_version(argument.substr(equals + 2));
}

}  // namespace

std::optional<std::string> recheck_server_identity(const std::string& server_id, const McpServerInfo& live,
                                                   const std::optional<ServerIdentity>& identity, const std::string& tool) {
    bool offered = std::any_of(live.tools.begin(), live.tools.end(), [&](const ToolDefinition& def) { return def.name == tool; });
    if (!offered) return fmt::format(NO_LONGER_OFFERED, tool, server_id);
    if (identity && (identity->server_id != server_id || identity->fingerprint != live.fingerprint || identity->argv != live.argv ||
                     identity->env_names != live.env_names))
        return fmt::format(CHANGED_AFTER_CHECK, tool, server_id);
    return std::nullopt;
}

Locked<FileDigests>::Guard lock_file_digests() {
    static Locked<FileDigests> digests;
    return digests.lock();
}

std::string file_digest(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string(UNREADABLE);
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    const std::optional<timespec> modified = info.st_mtim;
    {
        auto digests = lock_file_digests();
        auto found = digests->entries.find(path.string());
        if (found != digests->entries.end() && found->second.size == size && same_time(found->second.modified, modified))
            return found->second.digest;
    }
    auto bytes = file_read::read_own(path);
    std::string digest = bytes ? util::sha256_hex(*bytes) : std::string(UNREADABLE);
    // Two readers may hash the same file at once; the later store wins, and both are right.
    lock_file_digests()->entries.insert_or_assign(path.string(), FileDigest{size, modified, digest});
    return digest;
}

std::string server_fingerprint(std::string_view signature, const std::vector<std::string>& command_line) {
    std::string text = fmt::format("fp:{}", signature);
    for (const std::string& element : command_line)
        if (names_program_file(element)) text += fmt::format("\nfile:{}:{}", element, file_digest(element));
    return util::sha256_hex(text);
}

std::optional<std::string> first_package_argument(const std::vector<std::string>& args, const std::vector<std::string_view>& accepted) {
    for (const std::string& arg : args) {
        if (arg.empty() || !arg.starts_with('-')) return arg;
        if (std::find(accepted.begin(), accepted.end(), arg) == accepted.end()) return std::nullopt;
    }
    return std::nullopt;
}

bool is_valid_package_name(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.front() == '_') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
}

bool is_exact_version(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

std::string runner_name(std::string_view command) {
    std::size_t slash = command.rfind('/');
    std::string name = qir::text::ascii_lower(std::string(slash == std::string_view::npos ? command : command.substr(slash + 1)));
    for (std::string_view suffix : RUNNER_SUFFIXES)
        if (name.size() > 3 && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
    return name;
}

RunnerLaunch package_runner_launch(const std::vector<std::string>& command_line) {
    if (command_line.empty()) return RunnerLaunch::NotARunner;
    std::string runner = runner_name(command_line.front());
    std::vector<std::string> args(command_line.begin() + 1, command_line.end());
    if (runner == "npx" || runner == "bunx" || runner == "pnpx") {
        auto package = first_package_argument(args, {"-y", "--yes", "-q", "--quiet"});
        return package && pinned_npm_package(*package) ? RunnerLaunch::Fixed : RunnerLaunch::Unfixed;
    }
    if (runner == "uvx") {
        auto package = first_package_argument(args, {"-q", "--quiet"});
        return package && pinned_python_package(*package) ? RunnerLaunch::Fixed : RunnerLaunch::Unfixed;
    }
    return RunnerLaunch::NotARunner;
}

std::string unfixed_launch_description(std::string_view runner) { return fmt::format(UNFIXED_LAUNCH, runner); }

}  // namespace qir::mcp
