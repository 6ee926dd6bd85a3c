#include "support/inside.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qir::test {
namespace {

constexpr const char* SUITE_MARK = "QIR_TEST_INSIDE_SUITE";
constexpr const char* TMPFS_MARK = "QIR_TEST_TMPFS";
// The child gets this long before it is killed; a hang inside fails the outer test.
constexpr const char* CHILD_LIMIT_SECONDS = "240";

std::vector<std::string> self_for(const std::string& suite) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return {self.string(), "--gtest_filter=" + suite + ".*", "--gtest_also_run_disabled_tests", "--gtest_color=no"};
}

ProgramRun run_wrapped(std::vector<std::string> wrapper, const std::string& suite, std::map<std::string, std::string> env) {
    std::vector<std::string> args{"timeout", "--kill-after=10", CHILD_LIMIT_SECONDS};
    args.insert(args.end(), wrapper.begin(), wrapper.end());
    for (auto& arg : self_for(suite)) args.push_back(std::move(arg));
    env[SUITE_MARK] = suite;
    return run_program(args, env);
}

}  // namespace

bool inside(const std::string& suite) {
    const char* mark = std::getenv(SUITE_MARK);
    return mark && suite == mark;
}

ProgramRun run_inside_tmpfs(const std::string& suite, const std::filesystem::path& mount_point, std::uint64_t bytes) {
    // Root of a user namespace of its own, which may mount a tmpfs that only it sees.
    const std::string script = "mount -t tmpfs -o size=" + std::to_string(bytes) + ",mode=0700 qir-test \"$" + TMPFS_MARK +
                               "\" || exit 97\nexec \"$@\"";
    return run_wrapped({"unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh"}, suite,
                       {{TMPFS_MARK, mount_point.string()}});
}

ProgramRun run_inside_own_network(const std::string& suite) {
    return run_wrapped({"unshare", "--user", "--map-root-user", "--net"}, suite, {});
}

ProgramRun run_inside_session_bus(const std::string& suite, bool own_network) {
    std::vector<std::string> wrapper;
    if (own_network) wrapper = {"unshare", "--user", "--map-root-user", "--net"};
    wrapper.push_back("dbus-run-session");
    wrapper.push_back("--");
    return run_wrapped(std::move(wrapper), suite, {});
}

std::string check_inside_run(const ProgramRun& run, int count) {
    const std::string all = run.output + run.errors;
    if (run.status == 97) return "a tmpfs could not be mounted in a user namespace:\n" + all;
    if (run.status != 0) return "the child ended with status " + std::to_string(run.status) + ":\n" + all;
    if (all.find("[  PASSED  ] " + std::to_string(count) + " test") == std::string::npos) return "not every test ran:\n" + all;
    if (all.find("[  SKIPPED ]") != std::string::npos) return "a test skipped inside:\n" + all;
    return "";
}

std::filesystem::path tmpfs_mount() {
    const char* path = std::getenv(TMPFS_MARK);
    return path ? std::filesystem::path(path) : std::filesystem::path();
}

bool loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up && !(request.ifr_flags & IFF_UP)) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace qir::test
