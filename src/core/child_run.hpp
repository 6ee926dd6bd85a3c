#pragma once
// Runs a short helper program to completion and captures its standard output: the version
// probes and "which" look-ups of the engines. Standard input is empty and standard error
// is discarded.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qir::child_run {

struct Outcome {
    bool started = false;
    std::optional<int> exit_status;  // none when the child was ended by a signal (or the limit)
    std::string out;
};

// `program` is looked up through PATH when it has no slash. `env` replaces or adds those
// variables; the rest of the environment is inherited. A child still running after `limit`
// is killed.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& env = {},
            std::chrono::milliseconds limit = std::chrono::seconds(10));

// Lines of `text` (invalid UTF-8 replaced), each trimmed; empty lines dropped.
std::vector<std::string> trimmed_lines(const std::string& text);

}  // namespace qir::child_run
