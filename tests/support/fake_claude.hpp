#pragma once
// The stand-in for Claude Code (tests/support/fake-claude.mjs) as the program `claude` of a
// private HOME, with its scripts and the records of its launches. While a FakeClaude lives,
// HOME, XDG_RUNTIME_DIR and the fake's own variables point into its folder.
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qir::test {

// tests/support/fake-claude.mjs of this source tree.
std::filesystem::path fake_claude_source();
// A "claude" program at `path` that runs the fake (the process keeps its id: exec).
void install_fake_claude(const std::filesystem::path& path);

// Waits until `done` holds, checking every few milliseconds; false when `limit` passed first
// (a guard against a hang, not a timing).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The events of a stream-json run, as the real tool writes them.
nlohmann::json claude_init(const std::string& permission_mode = "dontAsk",
                           nlohmann::json tools = nlohmann::json::array({"Glob", "Grep", "Read"}));
nlohmann::json claude_text(const std::string& text);
nlohmann::json claude_result(const std::string& result, bool is_error = false);

class FakeClaude {
public:
    FakeClaude();
    // One script per launch; see fake-claude.mjs for the steps.
    void script(const nlohmann::json& launches);
    // The n-th launch's record, or null when it has not been made.
    nlohmann::json launch(int n) const;
    int launches() const;
    // The number of steps the n-th launch has done.
    int steps(int n) const;
    // The program as the application finds it ($HOME/.local/bin/claude).
    std::filesystem::path program() const { return m_home / ".local" / "bin" / "claude"; }
    const std::filesystem::path& home() const { return m_home; }
    const std::filesystem::path& runtime_dir() const { return m_runtime; }
    const std::filesystem::path& folder() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::filesystem::path m_home;
    std::filesystem::path m_runtime;
    std::filesystem::path m_records;
    std::filesystem::path m_script;
    EnvOverride m_home_env;
    EnvOverride m_runtime_env;
    EnvOverride m_script_env;
    EnvOverride m_record_env;
    EnvOverride m_sdk_env;
};

// The processes whose process group is `group`, read from /proc.
std::vector<int> processes_in_group(int group);
// Whether the process exists and is not a zombie.
bool process_alive(int pid);

}  // namespace qir::test
