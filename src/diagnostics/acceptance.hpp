#pragma once
// The acceptance panel of the diagnostics view: a fixed list of checks a tester runs one at
// a time (each answers pass or fail with what was expected and what was seen), and the
// tester's free-form QA issue list, kept as opaque text in "qa-issues.json".
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::diagnostics {

inline constexpr std::string_view QA_ISSUES_FILE = "qa-issues.json";

struct AcceptanceTest {
    std::string_view id;
    std::string_view name;
};
// The fixed check list, in the panel's order.
const std::vector<AcceptanceTest>& acceptance_tests();

struct AcceptanceResult {
    std::string id;
    std::string name;
    bool passed = false;
    std::string expected;
    std::string actual;
};
// {id, name, passed, expected, actual} in that order.
nlohmann::ordered_json result_json(const AcceptanceResult& result);

// Runs one check; never fails (an unknown id gives a failed result). A coding tool's
// "--version" run is bounded by PROBE_LIMIT (diagnostics.hpp).
AcceptanceResult run_acceptance(shell::App& app, const std::string& test_id);

// The `id` of every enabled entry of an MCP servers area, in order.
std::vector<std::string> enabled_server_ids(const nlohmann::json& mcp_area);

// In the application data folder; the bare name when that folder is unknown.
std::filesystem::path qa_issues_path(shell::App& app);

// Command bodies (inline).
Result<nlohmann::json> qa_acceptance_tests(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> qa_run_acceptance(shell::App& app, const shell::Args& args);
Result<nlohmann::json> qa_issues_load(shell::App& app, const shell::Args& args);
Result<nlohmann::json> qa_issues_save(shell::App& app, const shell::Args& args);

}  // namespace qir::diagnostics
