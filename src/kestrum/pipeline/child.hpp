#pragma once
// The children of the pipeline bridge: pipeline jobs and project commands share how a child
// starts, how its output becomes lines, how it is cancelled and how nothing of it is left.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum::pipeline {

// One program to run as a child of the pipeline bridge.
struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> args = {};
    std::filesystem::path cwd = {};
    // Variables of this process's environment the child does not get.
    std::vector<std::string> removed_env = {};
};

// The sign-in tokens (and the hosts they go with) of the hosting tools that this process's
// environment may hold: kept from programs a repository decides, the project commands and
// test gates, and from the hosting tools themselves, which sign in only with what they stored.
inline constexpr const char* TOKEN_VARIABLES[] = {"GH_TOKEN",     "GITHUB_TOKEN",        "GH_ENTERPRISE_TOKEN", "GITHUB_ENTERPRISE_TOKEN",
                                                  "GITLAB_TOKEN", "GITLAB_ACCESS_TOKEN", "OAUTH_TOKEN",         "GH_HOST",
                                                  "GITLAB_HOST"};

// How a child ended: its exit code when it exited by itself, none when a signal ended it
// or the run was cancelled.
struct ChildExit {
    std::optional<std::int32_t> code = {};
    bool cancelled = false;
    bool operator==(const ChildExit&) const = default;
};

// Receives every output line of a child, both streams in arrival order.
using LineSink = std::function<void(std::string line)>;

// A carriage return or a line feed ends an output line. A line is assembled up to
// CHILD_LINE_MAX_BYTES (the rest of a longer one is dropped) and kept to its first
// CHILD_LINE_MAX_CHARS characters; empty lines are dropped.
inline constexpr std::size_t CHILD_LINE_MAX_BYTES = 8000;
inline constexpr std::size_t CHILD_LINE_MAX_CHARS = 2000;
// How long output is still read after the program exited (on the process clock), for
// lines a process it left behind is still writing.
inline constexpr std::chrono::milliseconds CHILD_DRAIN_AFTER_EXIT{500};
// Delivered to the sink when a run is cancelled.
inline constexpr const char* CHILD_CANCELLED_LINE = "[QIR] job cancelled: the kestrum process and its children were stopped";

// Runs the program to its end on the calling thread, in a process group of its own listed in
// ChildProcessGroups, with standard input empty and NO_COLOR, TERM and PATH set for it. The
// group is killed when `stop` is requested and once the program itself has exited, so that
// nothing it started outlives it. Fails with "Couldn't start {program}: {error}", or the
// system's text when the child cannot be waited for.
Result<ChildExit> run_child(const ChildCommand& command, const LineSink& sink, std::stop_token stop);

// Runs one project command of a repository: the preparation that checks the owner's approval
// and the repository on the spot (on the blocking pool, with the approvals and File Access
// folders stored at this moment), then the prepared program through run_child. A refusal of
// the preparation is the failure text and nothing starts. Judging the exit code is the caller's.
Result<ChildExit> run_project_command(shell::App& app, const std::string& workspace, const std::filesystem::path& run_folder,
                                      const std::string& key, const LineSink& sink, std::stop_token stop);

}  // namespace qir::kestrum::pipeline
