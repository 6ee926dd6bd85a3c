// What the guards of a run compare. The owned-path fingerprints tell whether the builder or a
// test gate touched what only QIR writes; the main folder's stamps and git state tell whether
// anything moved under the run. Fingerprinting never follows a link and never waits on an
// entry that is not a plain file, since a gate can leave anything behind in the worktree.
#include "kestrum/lite/snapshots.hpp"

#include "core/fd.hpp"
#include "core/unicode.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/repo_reader.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <openssl/evp.h>

#include <array>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::kestrum::lite {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t CHANGED_LIMIT = 10;

std::string key_text(const fs::path& relative) {
    std::string key = unicode::lossy_utf8(relative.native());
    std::ranges::replace(key, '\\', '/');
    return key;
}

// The SHA-256 of an open file read as a stream; none when a read fails.
std::optional<std::string> stream_sha256(int descriptor) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<char, 65536> buffer{};
    for (;;) {
        ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) return std::nullopt;
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The kind of an entry that is not read: a pipe, a socket or a device is told from its lstat
// alone, since opening one can wait, fail or act on the device.
std::optional<std::string> special_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
    return std::nullopt;
}

// A file's fingerprint: a link by its target text, a special entry by its kind, and a regular
// file by its bytes, opened without following a link and without waiting and read only when
// the opened entry is the regular file that lstat saw.
std::string file_fingerprint(const fs::path& path) {
    struct ::stat seen{};
    if (::lstat(path.c_str(), &seen) != 0) return "unreadable";
    if (S_ISLNK(seen.st_mode)) {
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        return "symlink:" + (ec ? std::string() : unicode::lossy_utf8(target.native()));
    }
    if (auto kind = special_kind(seen.st_mode)) return *kind;
    if (!S_ISREG(seen.st_mode)) return "unreadable";
    fd::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) return "unreadable";
    struct ::stat status{};
    if (::fstat(file.fd, &status) != 0) return "unreadable";
    // Swapped between the lstat and the open: what is there now is fingerprinted by its kind.
    if (status.st_dev != seen.st_dev || status.st_ino != seen.st_ino) return special_kind(status.st_mode).value_or("unreadable");
    if (!S_ISREG(status.st_mode)) return "unreadable";
    // The open asked not to wait; reading a regular file waits for nothing anyway.
    int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);  // left set, it changes nothing here
    return stream_sha256(file.fd).value_or("unreadable");
}

FileStamp stamp_of(const struct ::stat& status, std::uint8_t kind) {
    FileStamp stamp{.seconds = 0, .nanoseconds = 0, .size = static_cast<std::uint64_t>(status.st_size), .kind = kind};
    if (status.st_mtim.tv_sec >= 0) {
        stamp.seconds = status.st_mtim.tv_sec;
        stamp.nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    }
    return stamp;
}

std::string relative_key(const std::string& folder_key, const char* name) { return folder_key.empty() ? std::string(name) : folder_key + "/" + name; }

// Lists one folder of the snapshot (opened without following a link), queueing the
// sub-folders it finds by path, so that a wide tree never holds many descriptors open.
void snapshot_folder(const fs::path& folder, const std::string& folder_key, MainFolderSnapshot& snapshot,
                     std::vector<std::pair<fs::path, std::string>>& queue) {
    int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return;
    DIR* listing = ::fdopendir(descriptor);
    if (!listing) {
        ::close(descriptor);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::string_view(name) == "." || std::string_view(name) == "..") continue;
        std::string key = relative_key(folder_key, name);
        if (key == ".git" || key == repo::WORKTREES_DIR) continue;
        struct ::stat status{};
        if (::fstatat(::dirfd(listing), name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            snapshot[key] = FileStamp{.seconds = 0, .nanoseconds = 0, .size = 0, .kind = 1};
            queue.emplace_back(folder / name, std::move(key));
        } else {
            snapshot[key] = stamp_of(status, S_ISLNK(status.st_mode) ? 2 : 0);
        }
    }
    ::closedir(listing);
}

}  // namespace

FileFingerprints fingerprint_paths(const fs::path& worktree, const std::vector<std::string>& relative) {
    FileFingerprints prints;
    std::vector<fs::path> work;
    for (const std::string& path : relative) work.push_back(worktree / path);
    while (!work.empty()) {
        fs::path path = std::move(work.back());
        work.pop_back();
        struct ::stat status{};
        if (::lstat(path.c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode)) {
            std::error_code ec;
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) work.push_back(it->path());
            continue;
        }
        std::string key = key_text(path.lexically_relative(worktree));
        prints[key] = file_fingerprint(path);
    }
    return prints;
}

std::vector<std::string> changed_paths(const FileFingerprints& before, const FileFingerprints& after) {
    std::set<std::string> keys;
    for (const auto& [key, print] : before) keys.insert(key);
    for (const auto& [key, print] : after) keys.insert(key);
    std::vector<std::string> changed;
    for (const std::string& key : keys) {
        if (changed.size() == CHANGED_LIMIT) break;
        auto a = before.find(key);
        auto b = after.find(key);
        if (a == before.end() || b == after.end() || a->second != b->second) changed.push_back(key);
    }
    return changed;
}

MainFolderSnapshot main_folder_snapshot(const fs::path& folder) {
    MainFolderSnapshot snapshot;
    std::vector<std::pair<fs::path, std::string>> queue;
    std::error_code ec;
    if (fs::is_directory(folder / ".git", ec)) {
        // Hooks, info files and the configuration decide what git does for the owner.
        for (const char* inside : {"hooks", "info"})
            if (fs::is_directory(folder / ".git" / inside, ec)) queue.emplace_back(folder / ".git" / inside, std::string(".git/") + inside);
        if (auto config = repo::link_metadata(folder / ".git" / "config")) snapshot[".git/config"] = stamp_of(*config, 0);
    }
    queue.emplace_back(folder, "");
    while (!queue.empty()) {
        auto [path, key] = std::move(queue.back());
        queue.pop_back();
        snapshot_folder(path, key, snapshot, queue);
    }
    return snapshot;
}

MainGitState main_git_state(const fs::path& folder, std::string_view default_branch) {
    MainGitState state;
    state.default_commit = repo::resolve_commit(folder, fmt::format("refs/heads/{}", default_branch));
    state.head_commit = repo::resolve_commit(folder, "HEAD");
    if (auto head = repo::git_local(folder, {"symbolic-ref", "--quiet", "HEAD"})) state.head_branch = std::string(unicode::trim_white_space(*head));
    return state;
}

std::vector<std::string> snapshot_differences(const MainFolderSnapshot& before, const MainFolderSnapshot& after) {
    std::vector<std::string> keys;
    for (const auto& [key, stamp] : before) {
        if (keys.size() == CHANGED_LIMIT) return keys;
        auto now = after.find(key);
        if (now == after.end() || now->second != stamp) keys.push_back(key);
    }
    for (const auto& [key, stamp] : after) {
        if (keys.size() == CHANGED_LIMIT) return keys;
        if (!before.contains(key)) keys.push_back(key);
    }
    return keys;
}

}  // namespace qir::kestrum::lite
