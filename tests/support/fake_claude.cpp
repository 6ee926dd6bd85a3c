#include "support/fake_claude.hpp"

#include "support/build_paths.hpp"
#include "support/proc_files.hpp"

#include <sys/stat.h>

#include <thread>

namespace qir::test {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path fake_claude_source() { return source_dir() / "tests" / "support" / "fake-claude.mjs"; }

void install_fake_claude(const fs::path& path) {
    write_script(path, "exec node '" + fake_claude_source().string() + "' \"$@\"\n");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

json claude_init(const std::string& permission_mode, json tools) {
    return json{{"type", "system"},        {"subtype", "init"},        {"cwd", "/tmp"},
                {"session_id", "5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b"}, {"tools", std::move(tools)},
                {"mcp_servers", json::array()}, {"model", "claude-sonnet-5-5"}, {"permissionMode", permission_mode},
                {"apiKeySource", "none"}, {"claude_code_version", "2.1.351"}};
}

json claude_text(const std::string& text) {
    return json{{"type", "assistant"},
                {"message", {{"role", "assistant"}, {"model", "claude-sonnet-5-5"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}},
                {"parent_tool_use_id", nullptr},
                {"session_id", "5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b"}};
}

json claude_result(const std::string& result, bool is_error) {
    return json{{"type", "result"},           {"subtype", "success"},     {"is_error", is_error},
                {"result", result},           {"num_turns", 1},           {"permission_denials", json::array()},
                {"session_id", "5f1d2c3b-0a9e-4e8d-9c7b-6a5f4e3d2c1b"}};
}

FakeClaude::FakeClaude()
    : m_home(m_dir.folder("home")),
      m_runtime(m_dir.folder("run")),
      m_records(m_dir.folder("records")),
      m_script(m_dir.path() / "script.json"),
      m_home_env("HOME", m_home.string()),
      m_runtime_env("XDG_RUNTIME_DIR", m_runtime.string()),
      m_script_env("FAKE_CLAUDE_SCRIPT", m_script.string()),
      m_record_env("FAKE_CLAUDE_RECORD", m_records.string()),
      m_sdk_env("FAKE_CLAUDE_SDK_DIR", (source_dir() / "tests" / "peers" / "mcp").string()) {
    ::chmod(m_runtime.c_str(), 0700);
    install_fake_claude(program());
    script(json::array({json::array({{{"emit", claude_init()}}, {{"emit", claude_result("ok")}}})}));
}

void FakeClaude::script(const json& launches) { write_file(m_script, launches.dump()); }

json FakeClaude::launch(int n) const {
    fs::path file = m_records / ("launch-" + std::to_string(n) + ".json");
    if (!fs::exists(file)) return nullptr;
    return json::parse(read_file(file), nullptr, false);
}

int FakeClaude::launches() const {
    int n = 0;
    while (fs::exists(m_records / ("launch-" + std::to_string(n) + ".json"))) ++n;
    return n;
}

int FakeClaude::steps(int n) const {
    std::string text = read_file(m_records / ("launch-" + std::to_string(n) + ".steps"));
    return text.empty() ? 0 : std::stoi(text);
}

std::vector<int> processes_in_group(int group) {
    std::vector<int> found;
    for (pid_t pid : proc_pids()) {
        auto fields = proc_stat_fields(pid);  // state ppid pgrp ...
        if (fields.size() > 2 && fields[0] != "Z" && fields[2] == std::to_string(group)) found.push_back(pid);
    }
    return found;
}

bool process_alive(int pid) {
    auto state = proc_state(pid);
    return state && *state != 'Z';
}

}  // namespace qir::test
