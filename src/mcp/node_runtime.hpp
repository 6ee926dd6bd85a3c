#pragma once
// The Node runtime that connector servers and the pipeline tool run on: `node`, `npm` and
// `npx` as found on PATH, Node 20.19 or later. A missing or too old Node is told once, in one
// notice naming what is needed.
#include <optional>
#include <string>

namespace qir::node_runtime {

inline constexpr int MIN_MAJOR = 20;
inline constexpr int MIN_MINOR = 19;

struct Check {
    std::optional<std::string> node;  // the path of node on PATH
    std::optional<std::string> version;  // "20.19.2", as node reports it
    // Empty when everything needed is there; else the notice's sentence.
    std::string problem;
};

// Looks for the three programs in the folders of `path_var` (a PATH value) and asks node
// for its version.
Check check(const std::optional<std::string>& path_var);

// "v20.19.2" -> {20, 19}; nothing for anything else.
std::optional<std::pair<int, int>> parse_version(std::string_view text);

// Checks the process's PATH and pushes the notice when something is missing; once per run.
void announce_if_missing();

}  // namespace qir::node_runtime
