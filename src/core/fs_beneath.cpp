#include "core/fs_beneath.hpp"

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qir::fs_beneath {
namespace {

namespace fs = std::filesystem;

// As the system resolves paths.
constexpr int MAX_LINKS = 40;

// The names of a path, "" and "." left out; ".." is kept for the walk to fold.
std::deque<std::string> names_of(std::string_view path) {
    std::deque<std::string> names;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.emplace_back(name);
        start = end + 1;
    }
    return names;
}

std::optional<std::string> link_text(int folder, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    ssize_t got = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (got < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(got));
    return target;
}

}  // namespace

std::expected<Walked, Failure> walk(const fs::path& root, std::string_view relative, Options options) {
    fd::Fd root_folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root_folder.fd < 0) return std::unexpected(Failure{.error = errno});
    const fs::path real_root = root.lexically_normal();
    std::vector<fd::Fd> folders;  // below the root, in order
    std::vector<std::string> taken;
    auto current = [&] { return folders.empty() ? root_folder.fd : folders.back().fd; };
    auto ended = [&](std::string name) {
        std::string beneath;
        for (const std::string& folder : taken) beneath += folder + "/";
        beneath += name;
        if (!beneath.empty() && beneath.back() == '/') beneath.pop_back();
        fd::Fd folder = folders.empty() ? std::move(root_folder) : std::move(folders.back());
        return Walked{.folder = std::move(folder), .name = std::move(name), .beneath = std::move(beneath)};
    };

    std::deque<std::string> pending = names_of(relative);
    int links = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            if (folders.empty()) return std::unexpected(Failure{.error = EXDEV});
            folders.pop_back();
            taken.pop_back();
            continue;
        }
        const bool last = pending.empty();
        struct ::stat status{};
        if (::fstatat(current(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error == ENOENT && last) return ended(std::move(name));
            if (error != ENOENT || !options.create_folders) return std::unexpected(Failure{.error = error});
            if (::mkdirat(current(), name.c_str(), options.folder_mode) != 0 && errno != EEXIST)
                return std::unexpected(Failure{.error = errno, .creating = true});
            pending.push_front(std::move(name));  // made (or made by someone else): looked at again
            continue;
        }
        if (S_ISLNK(status.st_mode) && !(last && options.final_link == FinalLink::Refused)) {
            if (++links > MAX_LINKS) return std::unexpected(Failure{.error = ELOOP});
            auto target = link_text(current(), name);
            if (!target) return std::unexpected(Failure{.error = errno});
            std::deque<std::string> names = names_of(*target);
            if (target->starts_with('/')) {
                // An absolute target counts only when it names a place below the root; the
                // walk then goes on from the root.
                fs::path inside = fs::path(*target).lexically_normal().lexically_relative(real_root);
                if (inside.empty() || *inside.begin() == "..") return std::unexpected(Failure{.error = EXDEV});
                folders.clear();
                taken.clear();
                names = names_of(inside.string());
            }
            pending.insert(pending.begin(), names.begin(), names.end());
            continue;
        }
        if (last) return ended(std::move(name));
        // O_NOFOLLOW with O_DIRECTORY: a link swapped in since the look above is refused here.
        fd::Fd next(::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) return std::unexpected(Failure{.error = errno});
        folders.push_back(std::move(next));
        taken.push_back(std::move(name));
    }
    return ended("");
}

}  // namespace qir::fs_beneath
