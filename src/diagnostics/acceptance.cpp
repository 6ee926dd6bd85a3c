#include "diagnostics/acceptance.hpp"

#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_member.hpp"
#include "core/program_paths.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "diagnostics/diagnostics.hpp"
#include "engines/cli/cli_manager.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>

namespace qir::diagnostics {
namespace {

namespace fs = std::filesystem;

std::string first_line(std::string_view text) { return std::string(util::trim_ascii(text.substr(0, text.find('\n')))); }

AcceptanceResult cli_check(const std::string& id, std::string_view tool) {
    AcceptanceResult result{id, fmt::format("{} CLI launches", tool), false, "", ""};
    // The catalogue entry and where its executable is, without the detection's own
    // "--version" probe: the check below is that run.
    auto entry = cli_manager::catalog_entry(tool);
    if (!entry) {
        result.expected = "known CLI id";
        result.actual = fmt::format("unknown CLI: {}", tool);
        return result;
    }
    auto path = program_paths::find_program(entry->bin);
    if (!path) {
        result.expected = "binary resolved + launches";
        result.actual = "not installed / not found";
        return result;
    }
    auto run = run_capture(*path, "--version");
    result.expected = "binary launches, exit 0";
    if (run.code == 0) {
        result.passed = true;
        result.actual = fmt::format("ok \u2014 {} (exit 0)", first_line(run.out));
    } else {
        result.actual = fmt::format("exit {} \u2014 {}", run.code, run.err.empty() ? run.out : run.err);
    }
    return result;
}

}  // namespace

const std::vector<AcceptanceTest>& acceptance_tests() {
    static const std::vector<AcceptanceTest> tests{
        {"cli:claude", "Claude CLI launches"},
        {"cli:gemini", "Gemini CLI launches"},
        {"cli:codex", "Codex CLI launches"},
        {"cli:copilot", "Copilot CLI launches"},
        {"mcp_persistence", "MCP enabled-state persisted"},
        {"google_connect", "Google Workspace token present"},
        {"ollama", "Ollama daemon reachable"},
    };
    return tests;
}

nlohmann::ordered_json result_json(const AcceptanceResult& r) {
    nlohmann::ordered_json out;
    out["id"] = r.id;
    out["name"] = r.name;
    out["passed"] = r.passed;
    out["expected"] = r.expected;
    out["actual"] = r.actual;
    return out;
}

std::vector<std::string> enabled_server_ids(const nlohmann::json& mcp_area) {
    std::vector<std::string> ids;
    auto servers = mcp_area.find("servers");
    if (servers == mcp_area.end() || !servers->is_array()) return ids;
    for (const auto& server : *servers) {
        auto enabled = server.find("userEnabled");
        if (enabled == server.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
        if (auto id = json_member::text(server, "id")) ids.push_back(std::move(*id));
    }
    return ids;
}

AcceptanceResult run_acceptance(shell::App& app, const std::string& test_id) {
    if (test_id.starts_with("cli:")) return cli_check(test_id, std::string_view(test_id).substr(4));
    if (test_id == "ollama") {
        bool running = ollama_area().value("running", false);
        return {test_id, "Ollama daemon reachable", running, "127.0.0.1:11434 reachable", fmt::format("running={}", running)};
    }
    if (test_id == "google_connect") {
        auto area = google_workspace_area(app);
        bool has_token = area.value("hasTokenFile", false);
        return {test_id, "Google Workspace token present", has_token, "token file present after connecting",
                fmt::format("uiState={}, hasTokenFile={}", area.value("uiState", std::string()), has_token)};
    }
    if (test_id == "mcp_persistence") {
        auto area = mcp_servers_area(app);
        bool loaded = area.value("loadedFromDisk", false);
        return {test_id, "MCP enabled-state persisted", loaded, "settings load from disk; enabled toggles survive restart",
                fmt::format("loadedFromDisk={}; enabled now: [{}] \u2014 re-run after a restart to confirm they match", loaded,
                            fmt::join(enabled_server_ids(area), ", "))};
    }
    return {test_id, test_id, false, "known test id", fmt::format("unknown test '{}'", test_id)};
}

fs::path qa_issues_path(shell::App& app) {
    const auto& data_dir = app.paths().data_dir;
    if (data_dir.empty()) return fs::path(std::string(QA_ISSUES_FILE));
    return data_dir / std::string(QA_ISSUES_FILE);
}

Result<nlohmann::json> qa_acceptance_tests(shell::App&, const shell::Args&) {
    auto list = nlohmann::json::array();
    for (const auto& test : acceptance_tests()) list.push_back({{"id", test.id}, {"name", test.name}});
    return list;
}

Result<nlohmann::ordered_json> qa_run_acceptance(shell::App& app, const shell::Args& args) {
    auto test_id = TRY(args.text("testId"));
    return result_json(run_acceptance(app, test_id));
}

Result<nlohmann::json> qa_issues_load(shell::App& app, const shell::Args&) {
    auto text = file_read::read_own(qa_issues_path(app));
    // Any well-formed UTF-8, a zero byte included.
    if (!text || !unicode::valid_utf8(*text)) return "[]";
    return std::move(*text);
}

Result<nlohmann::json> qa_issues_save(shell::App& app, const shell::Args& args) {
    auto text = TRY(args.text("json"));
    // Written beside and renamed over: a save that fails (a full disk) leaves the last list whole.
    if (auto written = fs_atomic::write_file(qa_issues_path(app), text, 0600); !written) return fail(util::os_error_text(errno));
    return nullptr;
}

}  // namespace qir::diagnostics
