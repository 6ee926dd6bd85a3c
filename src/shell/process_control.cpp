#include "shell/process_control.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qir::shell::process_control {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::process";

struct Launch {
    std::string executable;
    std::vector<std::string> args;
};

Launch& launch() {
    static Launch* recorded = new Launch;  // read after the statics' teardown may have begun
    return *recorded;
}

std::atomic<int> EXIT_STATUS{0};
std::atomic<bool> RESTART{false};

}  // namespace

void remember_launch(std::span<char*> args) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    launch().executable = ec ? std::string(args.empty() ? "" : args[0]) : exe.string();
    launch().args.assign(args.begin(), args.end());
}

void request_exit(App& app, int status) {
    EXIT_STATUS.store(status & 0xff);
    app.request_exit();
}

void request_restart(App& app) {
    RESTART.store(true);
    log::info(LOG, "[process] relaunching after the orderly shutdown");
    app.request_exit();
}

void finish() {
    std::fflush(nullptr);
    if (RESTART.load() && !launch().executable.empty()) {
        std::vector<char*> argv;
        for (auto& arg : launch().args) argv.push_back(arg.data());
        if (argv.empty()) argv.push_back(launch().executable.data());
        argv.push_back(nullptr);
        // Every descriptor of this copy (bridge, lock, database, log) is close-on-exec, so the
        // new copy starts with none of them and takes the single-instance lock afresh.
        ::execve(launch().executable.c_str(), argv.data(), environ);
        std::fprintf(stderr, "qir-desktop: the relaunch failed: %s\n", std::strerror(errno));
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::_Exit(EXIT_STATUS.load());
}

}  // namespace qir::shell::process_control
