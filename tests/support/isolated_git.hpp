#pragma once
// Real git steered by nothing of the machine or the test runner: HOME and the system
// configuration in the test's own folder, no global configuration, none of the variables that
// point git at another repository or another way to reach a remote, and a fixed author.
#include "support/env_override.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qir::test {

class IsolatedGit {
public:
    // `home` becomes HOME (created); `folder` holds the empty system configuration.
    IsolatedGit(const std::filesystem::path& home, const std::filesystem::path& folder) {
        std::filesystem::create_directories(home);
        set("HOME", home.string());
        set("GIT_CONFIG_SYSTEM", (folder / "system-gitconfig").string());
        set("GIT_CONFIG_NOSYSTEM", std::nullopt);
        set("GIT_CONFIG_GLOBAL", std::nullopt);
        for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_SSH", "GIT_SSH_COMMAND"}) set(name, std::nullopt);
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) set(name, "Test");
        for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) set(name, "test@example.invalid");
    }

private:
    void set(const char* name, const std::optional<std::string>& value) { m_env.push_back(std::make_unique<EnvOverride>(name, value)); }
    std::vector<std::unique_ptr<EnvOverride>> m_env;
};

}  // namespace qir::test
