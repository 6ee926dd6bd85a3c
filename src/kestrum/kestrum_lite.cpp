#include "kestrum/kestrum_lite.hpp"

#include "core/fd.hpp"
#include "core/util.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::kestrum_lite {
namespace {

constexpr const char* GIT_START_FAILED = "Failed to run git: {}";
constexpr std::string_view EXCLUDE_LINE = ".qir-worktrees/";

struct GitRun {
    int exit_status = -1;  // -1 when git did not exit normally
    std::string out;
    std::string err;
};

Result<GitRun> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(fmt::format(GIT_START_FAILED, util::os_error_text(errno)));
    fd::Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(fmt::format(GIT_START_FAILED, util::os_error_text(errno)));
    fd::Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> argv_text{"git"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out_write.reset();
    err_write.reset();
    if (rc != 0) return fail(fmt::format(GIT_START_FAILED, util::os_error_text(rc)));

    GitRun run;
    pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    char buffer[8192];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
                fds[i].fd = -1;  // poll skips negative descriptors; the Fd owners close them
            else
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
    return run;
}

}  // namespace

Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    auto run = TRY(run_git(folder, args));
    if (run.exit_status != 0) return fail(std::move(run.err));
    return std::move(run.out);
}

Result<void> exclude_worktrees(const std::filesystem::path& repository) {
    auto common_text = TRY(git_output(repository, {"rev-parse", "--git-common-dir"}));
    std::filesystem::path common(std::string(util::trim_ascii(common_text)));
    if (common.is_relative()) common = repository / common;
    std::filesystem::path info = common / "info";
    std::error_code ec;
    std::filesystem::create_directories(info, ec);
    if (ec) return fail(ec.message());
    std::filesystem::path exclude = info / "exclude";
    std::string text = util::read_text(exclude).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (util::trim_ascii(std::string_view(text).substr(start, end - start)) == EXCLUDE_LINE) return {};
        start = end + 1;
    }
    std::ofstream out(exclude, std::ios::binary | std::ios::app);
    if (!out) return fail(fmt::format("could not open {}", exclude.string()));
    if (!text.empty() && text.back() != '\n') out << '\n';
    out << EXCLUDE_LINE << '\n';
    out.flush();
    if (!out) return fail(fmt::format("could not write {}", exclude.string()));
    return {};
}

}  // namespace qir::kestrum_lite
