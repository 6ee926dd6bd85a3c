#pragma once
// Runs an outside program (an oracle, a tool that drives a test display) with an explicit
// argument list and waits for it, capturing what it prints.
#include <map>
#include <string>
#include <vector>

namespace qir::test {

struct ProgramRun {
    int status = -1;     // exit status; -1 when it could not start or did not exit normally
    std::string output;  // standard output
    std::string errors;  // standard error
};

// `args[0]` is looked up in PATH; `env` adds to or replaces the test's own environment.
ProgramRun run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

}  // namespace qir::test
