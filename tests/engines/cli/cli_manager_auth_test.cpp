// Installing the coding-agent tools with npm below the user's home, signing in through a
// terminal that gets the command as an argument vector, signing out, and what the credential
// files say, each on a temporary HOME with stand-in programs first on PATH.
#include "engines/cli/cli_manager_auth.hpp"

#include "core/util.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "shell/private_temp.hpp"
#include "support/env_override.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_llm_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qir::cli_manager {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CliAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(home);
    }
    Result<nlohmann::ordered_json> call(Result<nlohmann::ordered_json> (*command)(shell::App&, const shell::Args&), const std::string& id) {
        shell::Payload payload = json{{"id", id}};
        return command(app, shell::Args("cli", payload));
    }

    test::TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path home = dir.path() / "home";
    test::EnvOverride path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
    test::EnvOverride home_env{"HOME", home.string()};
    test::EnvOverride display_env{"DISPLAY", ":99"};
    shell::App app{shell::Paths{dir.path() / "data", dir.path() / "logs"}};
};

TEST_F(CliAccounts, NpmInstallsBelowTheHomeFolder) {
    const fs::path recorded = dir.path() / "npm-args";
    // A stand-in npm that records its arguments and leaves the executable where npm would.
    test::write_script(bin / "npm", "printf '%s\\n' \"$@\" > '" + recorded.string() +
                                        "'\nmkdir -p \"$4/bin\" && printf '#!/bin/sh\\n' > \"$4/bin/codex\" && chmod 700 \"$4/bin/codex\"\necho added 1 package\n");
    auto installed = call(cli_install, "codex");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_file(recorded), "install\n-g\n--prefix\n" + (home / ".npm-global").string() + "\n@openai/codex\n");
    EXPECT_EQ((*installed)["success"], true);
    EXPECT_EQ((*installed)["method"], "npm");
    EXPECT_EQ((*installed)["path"], (home / ".npm-global" / "bin" / "codex").string());
    EXPECT_NE((*installed)["log"].get<std::string>().find("=== trying: npm ===\n$ npm install -g --prefix"), std::string::npos);
    EXPECT_EQ((*installed)["message"], "Codex CLI installed via npm.");

    auto again = call(cli_install, "codex");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["method"], "already installed");
    EXPECT_EQ((*again)["log"], "");
}

TEST_F(CliAccounts, AFailedInstallKeepsItsLogAndClaudeIsNeverDownloadedUnchecked) {
    test::write_script(bin / "npm", "echo 'npm ERR! network offline' >&2\nexit 1\n");
    auto gemini = call(cli_install, "gemini");
    ASSERT_TRUE(gemini);
    EXPECT_EQ((*gemini)["success"], false);
    EXPECT_EQ((*gemini)["method"], nullptr);
    std::string log = (*gemini)["log"];
    EXPECT_NE(log.find("npm ERR! network offline"), std::string::npos) << log;
    EXPECT_NE(log.find("[npm did not produce a usable `gemini` — exit ok=false]"), std::string::npos) << log;

    // Without a pinned digest Claude Code's install script is not even asked for.
    test::FakeLlmServer scripts;
    auto claude = install_cli(app, *catalog_entry("claude"), {scripts.url("/install.sh"), ""});
    EXPECT_EQ(claude["success"], false);
    std::string claude_log = claude["log"];
    EXPECT_NE(claude_log.find("was not downloaded"), std::string::npos) << claude_log;
    EXPECT_NE(claude["message"].get<std::string>().find("npm install -g @anthropic-ai/claude-code"), std::string::npos);
    EXPECT_EQ(scripts.request_count(), 0u);

    auto unknown = call(cli_install, "cursor");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "unknown CLI: cursor");
}

// A build that pins the digest of Claude Code's install script runs that script, and only that
// one: a changed byte means nothing runs; the saved copy never stays behind.
TEST_F(CliAccounts, ClaudeCodesInstallScriptRunsOnlyWithItsPinnedDigest) {
    test::write_script(bin / "npm", "echo 'npm ERR! network offline' >&2\nexit 1\n");
    test::FakeLlmServer scripts;
    const std::string script = "mkdir -p \"$HOME/.local/bin\" && printf '#!/bin/sh\\n' > \"$HOME/.local/bin/claude\" && "
                               "chmod 700 \"$HOME/.local/bin/claude\"\necho \"installed with $BASH_VERSION\"\n";
    std::string changed = script;
    changed.back() = ' ';
    const std::string digest = util::sha256_hex(script);
    auto saved_copies = [&] {
        int copies = 0;
        auto folder = shell::private_temp_dir(app.paths().data_dir);
        if (folder)
            for (const auto& entry : fs::directory_iterator(*folder)) copies += entry.path().filename().string().starts_with("claude-install-");
        return copies;
    };

    scripts.push_for("/install.sh", {200, "text/x-sh", {changed}, false, {}});
    auto refused = install_cli(app, *catalog_entry("claude"), {scripts.url("/install.sh"), digest});
    EXPECT_EQ(refused["success"], false);
    EXPECT_NE(refused["log"].get<std::string>().find("does not match the SHA-256 this build pins for it; nothing was run"), std::string::npos)
        << refused["log"];
    EXPECT_FALSE(fs::exists(home / ".local" / "bin" / "claude"));
    EXPECT_NE(refused["message"].get<std::string>().find("Install it by hand"), std::string::npos);
    EXPECT_EQ(saved_copies(), 0);

    scripts.push_for("/install.sh", {200, "text/x-sh", {script}, false, {}});
    auto installed = install_cli(app, *catalog_entry("claude"), {scripts.url("/install.sh"), digest});
    EXPECT_EQ(installed["success"], true) << installed["log"];
    EXPECT_EQ(installed["method"], "official installer");
    EXPECT_EQ(installed["path"], (home / ".local" / "bin" / "claude").string());
    EXPECT_EQ(installed["message"], "Claude Code installed via official installer.");
    const std::string log = installed["log"];
    EXPECT_NE(log.find("\n=== trying: official installer ===\n$ curl -fsSL " + scripts.url("/install.sh") + " | bash\n"), std::string::npos) << log;
    EXPECT_NE(log.find("installed with 5."), std::string::npos) << "bash runs it: " << log;
    EXPECT_EQ(saved_copies(), 0);
    EXPECT_EQ(scripts.request_count(), 2u);
}

TEST_F(CliAccounts, TheTerminalGetsTheSignInCommandAsArguments) {
    const fs::path odd = home / "my tools" / "it's";
    fs::create_directories(odd);
    test::write_script(odd / "codex", "exit 0\n");
    // Only the test's own folders: a terminal the machine has elsewhere is not found.
    test::EnvOverride odd_path{"PATH", odd.string() + ":" + bin.string()};

    // Without a terminal program: the sentence the user can act on.
    auto none = call(cli_login, "codex");
    ASSERT_FALSE(none);
    const std::string shown = "'" + (odd / "codex").string() + "' login";
    EXPECT_EQ(shown_command({(odd / "codex").string(), "login"}), "'" + (home / "my tools" / "it'\\''s" / "codex").string() + "' login");
    EXPECT_EQ(none.error(), "Couldn't open a terminal (x-terminal-emulator was not found). Sign in manually by running: " +
                                shown_command({(odd / "codex").string(), "login"}));

    const fs::path recorded = dir.path() / "terminal-args";
    test::write_script(bin / "x-terminal-emulator", "printf '%s\\n' \"$@\" > '" + recorded.string() + ".tmp' && /bin/mv '" + recorded.string() +
                                                        ".tmp' '" + recorded.string() + "'\n");
    auto opened = call(cli_login, "codex");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, shown_command({(odd / "codex").string(), "login"}));
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(recorded); }));
    EXPECT_EQ(test::read_file(recorded), "-e\n" + (odd / "codex").string() + "\nlogin\n");

    test::EnvOverride no_display{"DISPLAY", std::nullopt};
    test::EnvOverride no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    auto headless = call(cli_login, "codex");
    ASSERT_FALSE(headless);
    EXPECT_TRUE(headless.error().starts_with("Couldn't open a terminal (no display).")) << headless.error();
    EXPECT_EQ(call(cli_login, "cursor").error(), "unknown CLI: cursor");
}

TEST_F(CliAccounts, QuotingShowsPathsAsAShellWouldNeedThem) {
    EXPECT_EQ(shell_quote(""), "");
    EXPECT_EQ(shell_quote("/usr/local/bin/codex-1.2_x"), "/usr/local/bin/codex-1.2_x");
    EXPECT_EQ(shell_quote("/opt/my tools/codex"), "'/opt/my tools/codex'");
    EXPECT_EQ(shell_quote("/o/it's"), "'/o/it'\\''s'");
}

TEST_F(CliAccounts, CredentialFilesTellTheAuthStatus) {
    auto status = [&](const std::string& id) { return call(cli_auth_status, id).value_or(json("failed")); };
    test::EnvOverride gemini_key{"GEMINI_API_KEY", "   "};
    test::EnvOverride google_key{"GOOGLE_API_KEY", std::nullopt};
    test::EnvOverride vertex{"GOOGLE_GENAI_USE_VERTEXAI", std::nullopt};
    test::EnvOverride gca{"GOOGLE_GENAI_USE_GCA", std::nullopt};
    EXPECT_EQ(status("claude"), false);
    EXPECT_EQ(status("codex"), false);
    EXPECT_EQ(status("gemini"), false) << "a blank key is no key";
    EXPECT_EQ(status("copilot"), false);
    EXPECT_EQ(status("cursor"), nullptr);
    test::write_file(home / ".claude" / ".credentials.json", "{}");
    test::write_file(home / ".codex" / "auth.json", "{}");
    fs::create_directories(home / ".copilot");
    EXPECT_EQ(status("claude"), true);
    EXPECT_EQ(status("codex"), true);
    EXPECT_EQ(status("copilot"), nullptr);
    test::EnvOverride vertex_on{"GOOGLE_GENAI_USE_VERTEXAI", "1"};
    EXPECT_EQ(status("gemini"), true);
}

TEST_F(CliAccounts, AuthActionsAndSignOutFollowWhatEachToolOffers) {
    test::write_script(bin / "codex", "if [ \"$1\" = logout ]; then echo 'Not logged in' >&2; exit 1; fi\n");
    test::write_script(bin / "gemini", "exit 0\n");
    test::write_script(bin / "claude", "if [ \"$1\" = auth ] && [ \"$2\" = --help ]; then echo 'Usage: claude auth [options] [command]'; fi\nexit 0\n");
    struct Case {
        const char* id;
        bool sign_in;
        bool sign_out;
        std::string command;
    };
    const Case cases[] = {
        {"codex", true, true, (bin / "codex").string() + " login"},
        {"gemini", true, false, (bin / "gemini").string()},
        {"claude", true, true, (bin / "claude").string() + " auth login"},
        {"copilot", false, false, ""},
    };
    for (const Case& c : cases) {
        auto actions = call(cli_auth_actions, c.id);
        ASSERT_TRUE(actions) << c.id;
        EXPECT_EQ((*actions)["canSignIn"], c.sign_in) << c.id;
        EXPECT_EQ((*actions)["canSignOut"], c.sign_out) << c.id;
        EXPECT_EQ((*actions)["signInCommand"], c.command) << c.id;
    }
    EXPECT_EQ(call(cli_logout, "codex").error(), "Not logged in");
    EXPECT_EQ(call(cli_logout, "gemini").error(), "Gemini CLI has no sign-out command QIR can run.");
    EXPECT_EQ(*call(cli_logout, "claude"), "Signed out of Claude Code.");
    EXPECT_EQ(call(cli_auth_actions, "cursor").error(), "unknown CLI: cursor");
}

}  // namespace
}  // namespace qir::cli_manager
