#include "kestrum/repo/repo_writer.hpp"

#include "core/fd.hpp"
#include "core/util.hpp"
#include "kestrum/repo/hardened_git.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace qir::kestrum::repo {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> diff_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

enum class Op : std::uint8_t { Equal, Add, Remove };
struct LineOp {
    Op op;
    std::string_view text;
};

std::vector<LineOp> line_ops(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    const std::size_t l = a.size() - prefix - suffix, m = b.size() - prefix - suffix;
    std::vector<LineOp> ops;
    for (std::size_t i = 0; i < prefix; ++i) ops.push_back({Op::Equal, a[i]});
    auto old_line = [&](std::size_t i) { return a[prefix + i]; };
    auto new_line = [&](std::size_t j) { return b[prefix + j]; };
    bool too_big = l != 0 && m > std::numeric_limits<std::size_t>::max() / l;
    if (l == 0 || m == 0 || too_big || l * m > DIFF_CELL_LIMIT) {
        for (std::size_t i = 0; i < l; ++i) ops.push_back({Op::Remove, old_line(i)});
        for (std::size_t j = 0; j < m; ++j) ops.push_back({Op::Add, new_line(j)});
    } else {
        const std::size_t width = m + 1;
        std::vector<std::uint32_t> cell((l + 1) * width, 0);
        for (std::size_t i = l; i-- > 0;)
            for (std::size_t j = m; j-- > 0;)
                cell[i * width + j] = old_line(i) == new_line(j) ? cell[(i + 1) * width + j + 1] + 1
                                                                 : std::max(cell[(i + 1) * width + j], cell[i * width + j + 1]);
        std::size_t i = 0, j = 0;
        while (i < l && j < m) {
            if (old_line(i) == new_line(j)) {
                ops.push_back({Op::Equal, old_line(i)});
                ++i, ++j;
            } else if (cell[(i + 1) * width + j] < cell[i * width + j + 1]) {
                ops.push_back({Op::Add, new_line(j++)});
            } else {
                ops.push_back({Op::Remove, old_line(i++)});
            }
        }
        for (; i < l; ++i) ops.push_back({Op::Remove, old_line(i)});
        for (; j < m; ++j) ops.push_back({Op::Add, new_line(j)});
    }
    for (std::size_t i = a.size() - suffix; i < a.size(); ++i) ops.push_back({Op::Equal, a[i]});
    return ops;
}

std::string folded(std::size_t count) { return fmt::format("\u2026 {} unchanged lines", count); }

}  // namespace

std::vector<DiffLine> render_diff(std::string_view old_text, std::string_view new_text) {
    const std::vector<LineOp> ops = line_ops(diff_lines(old_text), diff_lines(new_text));
    // Whether an add or remove lies within three positions of each operation.
    std::vector<bool> near_change(ops.size(), false);
    for (std::size_t k = 0; k < ops.size(); ++k)
        if (ops[k].op != Op::Equal)
            for (std::size_t n = k >= 3 ? k - 3 : 0; n <= std::min(k + 3, ops.size() - 1); ++n) near_change[n] = true;

    std::vector<DiffLine> out;
    std::size_t fold = 0, fold_start = 0;
    for (std::size_t k = 0; k < ops.size(); ++k) {
        if (out.size() >= DIFF_LINE_LIMIT) {
            std::size_t first_unshown = fold > 0 ? fold_start : k;
            out.push_back({"skip", fmt::format("\u2026 diff cut here: {} more lines (the fingerprint covers the whole file)", ops.size() - first_unshown)});
            return out;
        }
        const LineOp& op = ops[k];
        if (op.op == Op::Equal && !near_change[k]) {
            if (fold++ == 0) fold_start = k;
            continue;
        }
        if (fold > 0) {
            out.push_back({"skip", folded(fold)});
            fold = 0;
        }
        std::string_view kind = op.op == Op::Add ? "add" : op.op == Op::Remove ? "remove" : "context";
        out.push_back({kind, std::string(op.text)});
    }
    if (fold > 0) out.push_back({"skip", folded(fold)});
    return out;
}

namespace {

std::string error_text(int error) { return util::os_error_text(error); }

// The temporary file of one write, removed unless it was renamed into place.
struct TemporaryFile {
    int folder = -1;
    std::string name;
    bool placed = false;
    ~TemporaryFile() {
        if (!name.empty() && !placed) ::unlinkat(folder, name.c_str(), 0);
    }
};

}  // namespace

Result<void> write_file(const fs::path& repository, std::string_view relative, std::string_view content,
                        const std::optional<WriteExpectation>& expected) {
    return write_streamed_file(repository, relative, [content](int descriptor) { return fd::write_all(descriptor, content); }, expected);
}

Result<void> write_streamed_file(const fs::path& repository, std::string_view relative, const std::function<bool(int descriptor)>& write_content,
                                 const std::optional<WriteExpectation>& expected) {
    std::vector<std::string> segments;
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = std::min(relative.find('/', start), relative.size());
        if (end > start) segments.emplace_back(relative.substr(start, end - start));
        start = end + 1;
    }
    if (segments.empty()) return fail("no parent folder");

    // The repository folder itself is the trusted root; below it every folder is held open,
    // so the next step works on what was checked, not on whatever the path names by then.
    fd::Fd folder(::open(repository.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return fail("no parent folder");
    fs::path path = repository;
    for (std::size_t s = 0; s + 1 < segments.size(); ++s) {
        const char* name = segments[s].c_str();
        path /= segments[s];
        const std::string shown = display_path(path);
        struct ::stat status{};
        if (::fstatat(folder.fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return fail(fmt::format("{} can't be checked ({})", shown, error_text(errno)));
            if (::mkdirat(folder.fd, name, 0777) != 0) return fail(fmt::format("{} can't be created ({})", shown, error_text(errno)));
            fd::Fd next(::openat(folder.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd < 0) return fail(fmt::format("{} changed while QIR was creating it", shown));
            folder = std::move(next);
            continue;
        }
        if (S_ISLNK(status.st_mode)) return fail(fmt::format("{} is a symlink", shown));
        if (!S_ISDIR(status.st_mode)) return fail(fmt::format("{} is not a folder", shown));
        fd::Fd next(::openat(folder.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            // Swapped for a link or a file since it was looked at.
            if (errno == ELOOP || errno == ENOTDIR) return fail(fmt::format("{} is a symlink", shown));
            return fail(fmt::format("{} can't be checked ({})", shown, error_text(errno)));
        }
        folder = std::move(next);
    }

    const std::string& target_name = segments.back();
    const std::string target = display_path(path / target_name);
    mode_t mode = 0644;
    struct ::stat status{};
    if (::fstatat(folder.fd, target_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(status.st_mode)) return fail(fmt::format("{} is not a regular file", target));
        // An update keeps what the file may do (a script stays runnable), never more.
        mode = status.st_mode & 0777;
    }

    std::string id = util::uuid_v4();
    std::erase(id, '-');
    TemporaryFile temporary{folder.fd, fmt::format(".qir-preset-{}.tmp", id)};
    fd::Fd out(::openat(folder.fd, temporary.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) {
        int error = errno;
        temporary.name.clear();  // not ours: nothing to remove
        return fail(fmt::format("{} can't be written ({})", target, error_text(error)));
    }
    if (!write_content(out.fd)) return fail(fmt::format("{} can't be written ({})", target, error_text(errno)));
    if (::fsync(out.fd) != 0) return fail(error_text(errno));
    if (::fchmod(out.fd, mode) != 0) return fail(error_text(errno));
    out.reset();

    if (expected) {
        fd::Fd current(::openat(folder.fd, target_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        std::optional<std::string> bytes;
        if (current.fd >= 0) {
            struct ::stat opened{};
            if (::fstat(current.fd, &opened) != 0) return fail(fmt::format("{} can't be read ({})", target, error_text(errno)));
            if (!S_ISREG(opened.st_mode)) return fail(fmt::format("{} is not a regular file", target));
            bytes.emplace();
            char buffer[65536];
            for (;;) {
                ssize_t got = ::read(current.fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) return fail(fmt::format("{} can't be read ({})", target, error_text(errno)));
                if (got == 0) break;
                bytes->append(buffer, static_cast<std::size_t>(got));
            }
        } else if (errno == ELOOP) {
            return fail(fmt::format("{} is not a regular file", target));
        } else if (errno != ENOENT) {
            return fail(fmt::format("{} can't be read ({})", target, error_text(errno)));
        }
        bool holds = expected->sha256 ? bytes && util::sha256_hex(*bytes) == *expected->sha256 : !bytes;
        if (!holds) return fail(fmt::format("{} changed after you approved; it was left as it is", target));
    }

    if (::renameat(folder.fd, temporary.name.c_str(), folder.fd, target_name.c_str()) != 0)
        return fail(fmt::format("{} can't be written ({})", target, error_text(errno)));
    temporary.placed = true;
    // The rename is only durable once the folder's entry is.
    fd::Fd synced(::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (synced.fd >= 0) (void)::fsync(synced.fd);  // best effort: the file itself is on disk
    return {};
}

}  // namespace qir::kestrum::repo
