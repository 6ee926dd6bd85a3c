#include "engines/cli/cli_manager_auth.hpp"

#include "core/limited_run.hpp"
#include "core/log.hpp"
#include "core/program_paths.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"

#include <engine_settings.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <chrono>
#include <future>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qir::cli_manager {
namespace {

namespace fs = std::filesystem;
namespace checked_script = shell::checked_script;
using nlohmann::ordered_json;

constexpr std::string_view LOG = "qir_desktop_lib::cli_manager";
constexpr std::string_view CLAUDE_NOT_DOWNLOADED =
    "Claude Code's install script was not downloaded: this build pins no SHA-256 for it, and QIR runs no downloaded script it "
    "cannot check. Install Claude Code by hand: npm install -g @anthropic-ai/claude-code (see {}).\n";
constexpr std::string_view OFFICIAL_INSTALLER = "official installer";
constexpr std::string_view INSTALL_FAILED = "QIR couldn't install {} automatically. Please install it manually — see the official docs.";
constexpr std::string_view CLAUDE_BY_HAND =
    "QIR couldn't install Claude Code automatically. Install it by hand with: npm install -g @anthropic-ai/claude-code — see the "
    "official docs.";
constexpr std::string_view NO_TERMINAL = "Couldn't open a terminal ({}). Sign in manually by running: {}";
constexpr std::string_view TERMINAL = "x-terminal-emulator";
constexpr std::string_view TERMINAL_ENDED = "{} ended at once with status {}";
constexpr std::string_view TERMINAL_KILLED = "{} ended at once on signal {}";
// A terminal that cannot start (no display it may use, a broken install) ends within this
// time; one that opened its window is still running, or its launcher ended with status 0.
constexpr std::chrono::milliseconds TERMINAL_EARLY_EXIT{1500};
// An npm install that has not ended by then (a registry that stopped answering) is ended with
// its group; a sign-out is a local file change and a request at most.
constexpr std::chrono::minutes NPM_INSTALL_LIMIT{10};
constexpr std::chrono::seconds SIGN_OUT_LIMIT{60};
constexpr std::size_t SIGN_OUT_ERROR_CHARS = 300;

// Runs `work` on the pool for blocking work and waits for its answer.
template <class T>
T on_blocking_pool(std::function<T()> work, T if_failed) {
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    rt::spawn_blocking([done, work = std::move(work), if_failed] {
        try {
            done->set_value(work());
        } catch (...) {
            done->set_value(if_failed);
        }
    });
    return answer.get();
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool has_value(const char* name) {
    const char* value = std::getenv(name);
    return value && unicode::valid_utf8(value) && !unicode::trim_white_space(value).empty();
}

// Starts the terminal with the sign-in command in a session of its own; the terminal is reaped
// by a thread of its own whenever it closes. A terminal that ends at once with a failure is
// reported, so the user is told to sign in by hand instead of waiting for a window.
Result<void> open_terminal(const std::string& terminal, const std::vector<std::string>& command) {
    std::vector<std::string> argv_text{terminal, "-e"};
    argv_text.insert(argv_text.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The terminal starts with no signal held back, whatever this thread holds (SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, terminal.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return fail(util::os_error_text(rc));
    auto ended = std::make_shared<std::promise<int>>();
    auto status = ended->get_future();
    rt::spawn_thread([pid, ended] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        ended->set_value(raw);
    });
    if (status.wait_for(TERMINAL_EARLY_EXIT) != std::future_status::ready) return {};
    const int raw = status.get();
    const std::string name = fs::path(terminal).filename().string();
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return {};
    if (WIFSIGNALED(raw)) return fail(fmt::format(fmt::runtime(TERMINAL_KILLED), name, WTERMSIG(raw)));
    return fail(fmt::format(fmt::runtime(TERMINAL_ENDED), name, WEXITSTATUS(raw)));
}

// The terminal is the desktop's choice on PATH; no install folder is searched for it, so a
// PATH without one means there is none.
std::optional<std::string> find_terminal() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return program_paths::find_program_in(TERMINAL, {.fixed = {}, .path_var = std::string(path), .ask_which = false});
}

ordered_json install_reply(const KnownCli& entry, bool success, const std::optional<std::string>& method, const std::optional<std::string>& path,
                           const std::string& log_text, const std::string& message) {
    ordered_json out;
    out["id"] = std::string(entry.id);
    out["success"] = success;
    out["method"] = method ? ordered_json(*method) : ordered_json(nullptr);
    out["path"] = path ? ordered_json(*path) : ordered_json(nullptr);
    out["log"] = log_text;
    out["docs_url"] = std::string(entry.docs_url);
    out["message"] = message;
    return out;
}

}  // namespace

std::string shell_quote(std::string_view text) {
    if (text.empty()) return {};
    bool plain = std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '/';
    });
    if (plain) return std::string(text);
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool claude_has_auth_subcommand(const fs::path& executable) {
    limited_run::Command command{.program = executable.string(), .args = {"auth", "--help"}};
    command.set_env("PATH", program_paths::spawn_path(executable));
    auto probe = limited_run::run_with_limit(command, limited_run::PROBE_LIMIT);
    if (!probe) return false;
    return (probe->stdout_text + probe->stderr_text).find("Usage: claude auth") != std::string::npos;
}

std::optional<std::vector<std::string>> sign_in_argv(std::string_view id, const fs::path& executable) {
    const std::string path = executable.string();
    if (id == "claude") {
        if (claude_has_auth_subcommand(executable)) return std::vector<std::string>{path, "auth", "login"};
        return std::vector<std::string>{path};
    }
    if (id == "codex") return std::vector<std::string>{path, "login"};
    if (id == "gemini" || id == "copilot") return std::vector<std::string>{path};
    return std::nullopt;
}

std::string shown_command(const std::vector<std::string>& argv) {
    std::string shown;
    for (std::size_t i = 0; i < argv.size(); ++i) shown += (i ? " " : "") + (i ? argv[i] : shell_quote(argv[i]));
    return shown;
}

std::optional<std::vector<std::string>> sign_out_args(std::string_view id, const fs::path& executable) {
    if (id == "claude" && claude_has_auth_subcommand(executable)) return std::vector<std::string>{"auth", "logout"};
    if (id == "codex") return std::vector<std::string>{"logout"};
    return std::nullopt;
}

std::optional<bool> auth_status_check(std::string_view id) {
    auto home = util::home_dir();
    if (!home) return std::nullopt;
    if (id == "claude") return entry_exists(*home / ".claude" / ".credentials.json");
    if (id == "codex") return entry_exists(*home / ".codex" / "auth.json");
    if (id == "gemini") {
        if (entry_exists(*home / ".gemini" / "oauth_creds.json")) return true;
        for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_GCA"})
            if (has_value(name)) return true;
        return false;
    }
    // Copilot keeps more than credentials in its folder: only its absence tells.
    if (id == "copilot") {
        if (entry_exists(*home / ".copilot")) return std::nullopt;
        return false;
    }
    return std::nullopt;
}

std::optional<std::string_view> npm_package(std::string_view id) {
    if (id == "claude") return "@anthropic-ai/claude-code";
    if (id == "gemini") return "@google/gemini-cli";
    if (id == "codex") return "@openai/codex";
    if (id == "copilot") return "@github/copilot";
    return std::nullopt;
}

checked_script::Script claude_install_script() {
    return {std::string(build_settings::CLAUDE_INSTALL_URL), std::string(build_settings::CLAUDE_INSTALL_SHA256)};
}

ordered_json install_cli(shell::App& app, const KnownCli& entry, const checked_script::Script& claude_script) {
    if (auto found = program_paths::find_program(entry.bin))
        return install_reply(entry, true, "already installed", *found, "", fmt::format("{} is already installed.", entry.display));

    std::string log_text;
    auto home = util::home_dir();
    if (home) {
        const std::string prefix = (*home / ".npm-global").string();
        const std::string package(*npm_package(entry.id));
        std::vector<std::string> npm_args{"install", "-g", "--prefix", prefix, package};
        log_text += fmt::format("\n=== trying: npm ===\n$ npm install -g --prefix {} {}\n", shell_quote(prefix), package);
        auto ran = on_blocking_pool<Result<limited_run::ProcessResult>>(
            [&] { return limited_run::run_with_limit({.program = "npm", .args = npm_args}, NPM_INSTALL_LIMIT); },
            fail(std::string("install task failed to join")));
        bool exit_ok = ran && ran->success;
        log_text += ran ? ran->stdout_text + ran->stderr_text : fmt::format("failed to launch installer: {}", ran.error());
        if (auto found = program_paths::find_program(entry.bin))
            return install_reply(entry, true, "npm", *found, log_text, fmt::format("{} installed via npm.", entry.display));
        log_text += fmt::format("\n[npm did not produce a usable `{}` — exit ok={}]\n", entry.bin, exit_ok);
    }
    if (entry.id != "claude")
        return install_reply(entry, false, std::nullopt, std::nullopt, log_text, fmt::format(fmt::runtime(INSTALL_FAILED), entry.display));

    log_text += fmt::format("\n=== trying: {} ===\n$ curl -fsSL {} | bash\n", OFFICIAL_INSTALLER, claude_script.url);
    if (claude_script.sha256.empty()) {
        log_text += fmt::format(fmt::runtime(CLAUDE_NOT_DOWNLOADED), entry.docs_url);
        log::warn(LOG, "[cli] not downloading Claude Code's install script: this build pins no digest for it");
        return install_reply(entry, false, std::nullopt, std::nullopt, log_text, std::string(CLAUDE_BY_HAND));
    }
    using Ran = std::expected<limited_run::ProcessResult, checked_script::Failure>;
    Ran ran = on_blocking_pool<Ran>(
        [&] { return checked_script::download_and_run(app.paths().data_dir, claude_script, "bash", "claude-install-", std::nullopt); },
        std::unexpected(checked_script::Failure{checked_script::Failure::Kind::Local, "install task failed to join"}));
    bool exit_ok = ran && ran->success;
    if (ran) {
        log_text += ran->stdout_text + ran->stderr_text;
    } else {
        switch (ran.error().kind) {
            case checked_script::Failure::Kind::NotPinned: break;
            case checked_script::Failure::Kind::Unreachable:
                log_text += fmt::format("the install script could not be downloaded ({})\n", ran.error().detail);
                break;
            case checked_script::Failure::Kind::Changed:
                log::warn(LOG, "[cli] Claude Code's install script from {} does not match the pinned digest; nothing was run", claude_script.url);
                log_text += "the downloaded install script does not match the SHA-256 this build pins for it; nothing was run\n";
                break;
            case checked_script::Failure::Kind::Local: log_text += fmt::format("failed to launch installer: {}\n", ran.error().detail); break;
        }
    }
    if (auto found = program_paths::find_program(entry.bin))
        return install_reply(entry, true, std::string(OFFICIAL_INSTALLER), *found, log_text,
                             fmt::format("{} installed via {}.", entry.display, OFFICIAL_INSTALLER));
    log_text += fmt::format("\n[{} did not produce a usable `{}` — exit ok={}]\n", OFFICIAL_INSTALLER, entry.bin, exit_ok);
    return install_reply(entry, false, std::nullopt, std::nullopt, log_text, std::string(CLAUDE_BY_HAND));
}

Result<ordered_json> cli_install(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto entry = catalog_entry(id);
    if (!entry) return fail(fmt::format("unknown CLI: {}", id));
    return install_cli(app, *entry, claude_install_script());
}

Result<ordered_json> cli_login(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto entry = catalog_entry(id);
    if (!entry) return fail(fmt::format("unknown CLI: {}", id));
    auto path = program_paths::find_program(entry->bin);
    if (!path) return fail(fmt::format("{} isn't installed yet — install it first.", entry->display));
    auto argv = sign_in_argv(id, *path);
    if (!argv) return fail(fmt::format("no sign-in flow for {}", id));
    const std::string shown = shown_command(*argv);
    if (!has_value("DISPLAY") && !has_value("WAYLAND_DISPLAY")) return fail(fmt::format(fmt::runtime(NO_TERMINAL), "no display", shown));
    auto terminal = find_terminal();
    if (!terminal) return fail(fmt::format(fmt::runtime(NO_TERMINAL), fmt::format("{} was not found", TERMINAL), shown));
    if (auto opened = open_terminal(*terminal, *argv); !opened) return fail(fmt::format(fmt::runtime(NO_TERMINAL), opened.error(), shown));
    return ordered_json(shown);
}

Result<ordered_json> cli_logout(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    return on_blocking_pool<Result<ordered_json>>(
        [id]() -> Result<ordered_json> {
            auto entry = catalog_entry(id);
            if (!entry) return fail(fmt::format("unknown CLI: {}", id));
            auto path = program_paths::find_program(entry->bin);
            if (!path) return fail(fmt::format("{} isn't installed.", entry->display));
            auto sign_out = sign_out_args(id, *path);
            if (!sign_out) return fail(fmt::format("{} has no sign-out command QIR can run.", entry->display));
            limited_run::Command command{.program = *path, .args = *sign_out};
            command.set_env("PATH", program_paths::spawn_path(*path));
            auto ran = limited_run::run_with_limit(command, SIGN_OUT_LIMIT);
            if (!ran) return fail(fmt::format("Couldn't run sign-out: {}", ran.error()));
            if (ran->success) return ordered_json(fmt::format("Signed out of {}.", entry->display));
            std::string said(unicode::trim_white_space(ran->stderr_text));
            if (said.empty()) said = unicode::trim_white_space(ran->stdout_text);
            said = unicode::first_chars(said, SIGN_OUT_ERROR_CHARS);
            if (!said.empty()) return fail(said);
            return fail(fmt::format("{} refused the sign-out.", entry->display));
        },
        fail(std::string("sign-out failed: the task ended abnormally")));
}

Result<ordered_json> cli_auth_actions(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    return on_blocking_pool<Result<ordered_json>>(
        [id]() -> Result<ordered_json> {
            auto entry = catalog_entry(id);
            if (!entry) return fail(fmt::format("unknown CLI: {}", id));
            ordered_json out;
            out["id"] = id;
            out["canSignIn"] = false;
            out["canSignOut"] = false;
            out["signInCommand"] = "";
            auto path = program_paths::find_program(entry->bin);
            if (!path) return out;
            auto argv = sign_in_argv(id, *path);
            out["canSignIn"] = argv.has_value();
            if (argv) out["signInCommand"] = shown_command(*argv);
            if (id == "claude") out["canSignOut"] = argv && argv->size() == 3;  // "auth" "login": the probe is not run again
            else out["canSignOut"] = sign_out_args(id, *path).has_value();
            return out;
        },
        fail(std::string("auth probe failed: the task ended abnormally")));
}

Result<ordered_json> cli_auth_status(shell::App&, const shell::Args& args) {
    auto id = TRY(args.text("id"));
    auto status = on_blocking_pool<std::optional<bool>>([id] { return auth_status_check(id); }, std::nullopt);
    return status ? ordered_json(*status) : ordered_json(nullptr);
}

}  // namespace qir::cli_manager
