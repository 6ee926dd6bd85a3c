// The world of the chat's browser test: the real program in --headless mode, signed in to the
// fake account service, its vault in a private gnome-keyring, its Anthropic provider pointed
// at the loopback model stand-in. The browser test itself (node, Playwright) runs as a child
// and stages what it needs through a small control server on 127.0.0.1:
//   POST /llm/push     {status?, content_type?, chunks: [...], hold?}  one scripted model reply
//   POST /llm/release  lets a held reply end
//   GET  /llm/requests the bodies of the model requests so far
//   POST /restart      stops and starts the program on the same data folder
//   POST /break-chats  restarts with "chats.json" unreadable (a folder in its place)
//   POST /mend-chats   restarts with the saved file back
//   GET  /chats-file   {exists, folder}
//   GET  /world        {work, data, email, password, pid}: the granted work folder, the data
//                      folder, the account the fake service signs in and the program's
//                      process id (0 while it is stopped)
//   POST /stop         stops the program (its page finds nobody there)
//   POST /start        starts it again on the same data folder
//   POST /llm/address  {url} restarts with the hosted model's address set to `url`
//   POST /claude/script [[steps...], ...]  the scripts of the stand-in for Claude Code, which
//                      is the first "claude" on the program's PATH (tests/support/fake-claude.mjs)
//   GET  /claude/launches  each launch's record, with "alive": the processes of its group left
//   GET  /codex/launches   the standard input of each run of the stand-in for Codex CLI
//   POST /workspace    {name} restarts with a new project folder registered as the active
//                      workspace; answers {url, path}
//   GET  /opened       what the program asked the desktop to open: the arguments of each run
//                      of the recording "xdg-open" first on its PATH, one line each
//   POST /nodrix/install {path, version?, graph?}  puts the stand-in code-graph engine
//                      (tests/peers/fake_nodrix) at `path`, where the program said it may be
//                      installed by hand; an extraction copies `graph` into the project and
//                      waits while held
//   POST /nodrix/hold, /nodrix/release  holds or lets go an extraction
//   POST /display      restarts the program (still headless) with DISPLAY set to a private
//                      Xvfb started for it; its session bus starts the accessibility bus on
//                      first use, as a desktop's does
//   POST /settings     {key: text | null, ...} restarts with those keys of the settings file
//                      written (null removes one), as an owner-approved change leaves them
//   POST /platform/reply {method?, path, status?, body, authenticated?}  what the fake account
//                      service answers for that method and path (with its query, as sent) from now
//                      on; with authenticated false it answers without the bearer-token check
//   GET  /platform/requests?method=&path=  the requests that reached that method and path:
//                      each {body (as JSON), authorization (the header as sent, "" when absent)}
//   POST /mcp/memory   restarts with the reference memory MCP server (tests/peers/mcp) set up
//                      as server "memory", enabled, through an npx stand-in that starts the
//                      local copy; answers {url, memory_file}
//   POST /sound/start  starts a private sound server (tests/support/sound_server) and restarts
//                      the program as its client; answers {url}
//   POST /sound/stop   stops that sound server; the program keeps its address
//   GET  /vault        the vault item as the keyring holds it (read with secret-tool)
//   GET  /settings-file  the program's settings.json as it is on disk
//   GET  /npx-calls    the arguments of each run of the "npx" stand-in, one line each
//   POST /cli/real     {on} restarts with the pinned real Claude Code and Codex CLI
//                      (tests/peers/codex) first on the program's PATH, beside a recording
//                      "x-terminal-emulator", on a display of its own (or without the tools
//                      again)
//   GET  /terminal     the arguments of each run of that terminal, one line each
//   POST /anthropic/models [{id, display_name, created_at}, ...]  a model list server of its
//                      own for the saved Anthropic key; restarts on the same port (the page
//                      keeps its local storage) with the provider's address pointing at it
//   POST /anthropic/stop  stops that server: the program finds nobody at the address
// "npx" in ~/.local/bin (ahead of the system's, where the program looks first) is a stand-in
// that runs a package installed in tests/peers/mcp when the name and version asked for are
// the installed ones, and fails as npm does for a package it cannot find otherwise: no test
// reaches the npm registry.
// In "owner-check" mode the program runs as a copy beside the test stand-in of the device-
// owner check (native/local_auth_test_shim), which answers as told:
//   POST /restart      {ownerAnswer?: yes | no | cancel | delay} also sets its next answers
//   GET  /owner-check/calls  one line per owner prompt ("<timeout>\t<reason>")
//   POST /owner-check/gate   lets a "delay" prompt answer yes
//   POST /owner-check/answer {answer}  how the next prompts answer, without a restart
//   POST /desktop-entries {names: [...]}  restarts with XDG_DATA_DIRS naming a private folder
//                      whose applications/ holds a minimal desktop entry of each file name
// Each (re)start answers {url} with the new launch's address.
//
//   qir_chat_e2e <test.mjs> <qir-desktop> [artifact folder] [fresh | owner-check]
// "fresh": a first run as a new user meets it: nobody signed in, no key stored, no
// preferences, the default routing; the addresses of the account service and the model
// stand-in are in place, as after an owner-approved change.
#include "support/app_process.hpp"
#include "support/build_paths.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_llm_server.hpp"
#include "support/fake_platform.hpp"
#include "support/keyring_session.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_program.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* ANTHROPIC_KEY = "sk-ant-browser-test-0123456789";

class World {
public:
    World(fs::path binary, bool fresh, bool owner_check) : m_binary(std::move(binary)), m_fresh(fresh), m_owner_check(owner_check) {}

    bool start() {
        if (!m_keyring.failure().empty()) {
            std::cerr << "chat e2e: no keyring: " << m_keyring.failure() << "\n";
            return false;
        }
        if (m_fresh) {
            fs::create_directories(data_dir());
            fs::create_directories(work_dir());
            fs::create_directories(claude_bin());
            write_recording_opener();
            write_settings(m_llm.url("/v1/messages"), false);
            return launch();
        }
        auto env = m_keyring.client_env();
        env["VAULT_ITEM"] = json{{"cloud.anthropic.api_key", ANTHROPIC_KEY}}.dump();
        auto stored = qir::test::run_program(
            {"sh", "-c", "printf %s \"$VAULT_ITEM\" | secret-tool store --label='QIR Desktop' service qir-desktop account vault"}, env);
        if (stored.status != 0) {
            std::cerr << "chat e2e: could not store the vault item: " << stored.errors << "\n";
            return false;
        }
        fs::create_directories(data_dir());
        fs::create_directories(work_dir());
        fs::create_directories(claude_records());
        qir::test::install_fake_claude(claude_bin() / "claude");
        write_fake_codex();
        write_npx_stand_in();
        write_recording_opener();
        if (m_owner_check && !place_beside_owner_check()) return false;
        qir::test::write_file(claude_script(), "[[]]");
        write_settings(m_llm.url("/v1/messages"), true);
        if (!launch()) return false;
        auto signed_in = m_app->invoke("auth_login", json{{"email", m_account.email}, {"password", m_account.password}}.dump());
        if (signed_in.status != 200) {
            std::cerr << "chat e2e: sign-in failed: " << signed_in.body << "\n";
            return false;
        }
        // A user past the welcome wizard; the first-run and onboarding screens have tests of their own.
        auto prefs = m_app->invoke(
            "save_qir_settings",
            json{{"settingsJson", json{{"onboardingComplete", true}, {"setupComplete", true}, {"activeEngine", "ollama"}}.dump()}}.dump());
        if (prefs.status != 200) {
            std::cerr << "chat e2e: preferences not saved: " << prefs.body << "\n";
            return false;
        }
        return true;
    }

    // `port`: the address of an earlier launch, so that its page finds the program there again.
    bool launch(int port = 0) {
        std::string display;
        std::vector<std::string> args;
        if (port > 0) args = {"--port", std::to_string(port)};
        std::string tools = m_real_cli ? real_cli_bin().string() + ":" : std::string{};
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + m_keyring.bus_address(),
                                     "PATH=" + tools + claude_bin().string() + ":/usr/local/bin:/usr/bin:/bin",
                                     "FAKE_CLAUDE_SCRIPT=" + claude_script().string(),
                                     "FAKE_CLAUDE_RECORD=" + claude_records().string(),
                                     "FAKE_NODRIX_STATE=" + nodrix_state().string(),
                                     "QIR_TEST_OPENED=" + opened_log().string()};
        if (m_xvfb) env.push_back("DISPLAY=" + m_xvfb->display());
        // The real tools are asked only for their versions and help; nothing else goes out.
        if (m_real_cli) env.insert(env.end(), {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1"});
        if (m_owner_check) {
            env.push_back("QIR_TEST_LOCAL_AUTH_ANSWER=" + m_owner_answer);
            env.push_back("QIR_TEST_LOCAL_AUTH_AVAILABLE=yes");
            env.push_back("QIR_TEST_LOCAL_AUTH_CALLS=" + owner_calls().string());
            env.push_back("QIR_TEST_LOCAL_AUTH_GATE=" + owner_gate().string());
            env.push_back("QIR_TEST_LOCAL_AUTH_ANSWER_FILE=" + owner_answer_file().string());
        }
        if (!m_data_dirs.empty()) env.push_back("XDG_DATA_DIRS=" + m_data_dirs);
        if (m_sound) env.push_back(m_sound->client_env());
        m_app = std::make_unique<qir::test::AppProcess>(
            home(), args, display, qir::test::Launch{.binary = m_owner_check ? owner_checked_binary() : m_binary, .env = std::move(env)});
        if (!m_app->wait_ready()) {
            const std::string output = m_app->output();
            std::cerr << "chat e2e: qir-desktop did not start:\n" << output << "\n";
            // The walk reports the program's own last words, which name the step that failed.
            m_start_failure = output.size() > START_FAILURE_TAIL ? output.substr(output.size() - START_FAILURE_TAIL) : output;
            return false;
        }
        m_start_failure.clear();
        return true;
    }

    // The end of what the program printed when its last start failed.
    const std::string& start_failure() const { return m_start_failure; }

    // Protected addresses are in place before a start, as after an owner-approved change; the
    // rest of the file is kept as the program left it.
    void write_settings(const std::string& model_url, bool preferred_only) {
        json settings = json::object();
        if (fs::exists(data_dir() / "settings.json")) {
            std::ifstream in(data_dir() / "settings.json");
            settings = json::parse(in, nullptr, false);
            if (!settings.is_object()) settings = json::object();
        }
        settings["api_base_url"] = m_platform.base_url();
        settings["cloud_anthropic_base_url"] = model_url;
        settings["workspace_path"] = work_dir().string();
        if (preferred_only) settings["llm_routing_mode"] = "preferred_only";
        qir::test::write_file(data_dir() / "settings.json", settings.dump());
    }

    // A display of its own for the program's next starts; false when Xvfb did not come up.
    bool give_display() {
        if (m_xvfb) return true;
        auto started = qir::test::Xvfb::start("1280x1024x24");
        if (!started) {
            std::cerr << "chat e2e: no Xvfb: " << started.error() << "\n";
            return false;
        }
        m_xvfb = std::move(*started);
        return true;
    }

    // Keys written straight into the settings file while the program is stopped.
    void seed_settings(const json& values) {
        json settings = json::parse(qir::test::read_file(data_dir() / "settings.json"), nullptr, false);
        if (!settings.is_object()) settings = json::object();
        for (const auto& [key, value] : values.items()) {
            if (value.is_null()) settings.erase(key);
            else settings[key] = value;
        }
        qir::test::write_file(data_dir() / "settings.json", settings.dump());
    }

    // A new project folder in the work folder, registered as the active workspace (as after the
    // owner approved it); its path.
    std::string register_workspace(const std::string& name) {
        fs::path folder = work_dir() / "projects" / name;
        fs::create_directories(folder);
        json settings = json::parse(qir::test::read_file(data_dir() / "settings.json"), nullptr, false);
        if (!settings.is_object()) settings = json::object();
        json registry{{"workspaces", json::array({{{"id", "ws-e2e"}, {"name", name}, {"path", folder.string()}, {"rules", json::array()}, {"lastOpened", ""}}})},
                      {"activeWorkspaceId", "ws-e2e"}};
        settings["qir_workspaces"] = registry.dump();
        qir::test::write_file(data_dir() / "settings.json", settings.dump());
        return folder.string();
    }

    // The memory server as the settings name it after an owner-approved change: started by
    // an "npx" of the test's own, so nothing is fetched. Its knowledge file's path.
    std::string add_memory_server() {
        std::string node = "node";
        const char* path = std::getenv("PATH");
        for (std::string_view rest = path ? path : ""; !rest.empty();) {
            auto colon = rest.find(':');
            fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "node";
            if (::access(candidate.c_str(), X_OK) == 0) {
                node = candidate.string();
                break;
            }
            rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        }
        fs::path npx = m_dir.path() / "npx-bin" / "npx";
        fs::create_directories(npx.parent_path());
        qir::test::write_file(npx, "#!/bin/sh\nexec '" + node + "' '" + qir::test::memory_server().string() + "'\n");
        fs::permissions(npx, fs::perms::owner_all);
        fs::path memory_file = m_dir.path() / "memory.jsonl";
        json settings = json::parse(qir::test::read_file(data_dir() / "settings.json"), nullptr, false);
        if (!settings.is_object()) settings = json::object();
        json document = json::parse(settings.value("qir_settings", std::string("{}")), nullptr, false);
        if (!document.is_object()) document = json::object();
        json servers = document.contains("mcpServers") && document["mcpServers"].is_array() ? document["mcpServers"] : json::array();
        servers.push_back({{"id", "memory"},
                           {"name", "Memory"},
                           {"enabled", true},
                           {"builtin", false},
                           {"transport", "stdio"},
                           {"command", npx.string()},
                           {"args", json::array({"-y", "@modelcontextprotocol/server-memory@2026.8.31"})},
                           {"envVars", {{"MEMORY_FILE_PATH", memory_file.string()}}}});
        document["mcpServers"] = servers;
        settings["qir_settings"] = document.dump();
        qir::test::write_file(data_dir() / "settings.json", settings.dump());
        return memory_file.string();
    }

    const qir::test::FakePlatform::Account& account() const { return m_account; }
    qir::test::FakePlatform& platform() { return m_platform; }

    void stop() {
        if (!m_app) return;
        m_app->terminate();
        m_app->wait_exit();
        m_app.reset();
    }

    std::string url() const {
        std::string line = m_app ? m_app->interface_line() : std::string{};
        auto at = line.find("http://");
        return at == std::string::npos ? std::string{} : line.substr(at);
    }

    int port() const {
        std::string address = url();
        auto colon = address.find(':', std::string("http://").size());
        return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    }

    fs::path home() const { return m_dir.path() / "home"; }
    fs::path data_dir() const { return home() / "data" / "com.torvan.qirdesktop"; }
    fs::path work_dir() const { return m_dir.path() / "work"; }
    fs::path chats() const { return data_dir() / "chats.json"; }
    fs::path claude_bin() const { return m_dir.path() / "claude-bin"; }
    fs::path codex_prompts() const { return m_dir.path() / "codex-prompts"; }
    // A Codex CLI beside the stand-in for Claude Code: it lists no MCP server, keeps each
    // prompt it reads, and answers in pieces that each end inside a multi-byte character.
    void write_fake_codex() const {
        fs::create_directories(codex_prompts());
        qir::test::write_script(claude_bin() / "codex", R"(if [ "$1" = "--disable" ]; then while [ "$1" != "mcp" ]; do shift; done; fi
if [ "$1" = "mcp" ]; then echo '[]'; exit 0; fi
if [ "$1" != "exec" ]; then exit 1; fi
n=$(ls ")" + codex_prompts().string() + R"(" | wc -l)
cat > ")" + codex_prompts().string() + R"(/prompt-$n"
printf 'Caf\303'; sleep 0.2
printf '\251 \302\267 \344\270'; sleep 0.2
printf '\255\346'; sleep 0.2
printf '\226\207 \302\267 \360\237'; sleep 0.2
printf '\230\200 \302\267 done\n'
)");
    }
    // "xdg-open" first on the program's PATH: it records what it was asked to open and opens
    // nothing, so no test reaches a real browser or file manager.
    void write_recording_opener() const {
        qir::test::write_script(claude_bin() / "xdg-open", "printf '%s\\n' \"$*\" >> \"$QIR_TEST_OPENED\"\n");
    }
    fs::path opened_log() const { return m_dir.path() / "opened"; }

    // The program looks for "npx" in ~/.local/bin before /usr/bin, and finds the stand-in there.
    void write_npx_stand_in() const {
        const fs::path peers = qir::test::source_dir() / "tests" / "peers" / "mcp" / "node_modules";
        fs::create_directories(home() / ".local" / "bin");
        qir::test::write_script(home() / ".local" / "bin" / "npx", R"(printf '%s\n' "$*" >> "$HOME/npx-stand-in.log"
[ "$1" = "-y" ] && shift
# One node process: it checks the name and version, then runs the package's program in itself.
exec node --input-type=module -e '
import { existsSync, readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
const [spec = "", ...rest] = process.argv.slice(1);
const at = spec.lastIndexOf("@");
const name = at > 0 ? spec.slice(0, at) : spec;
const version = at > 0 ? spec.slice(at + 1) : "";
const dir = ")" + peers.string() + R"(/" + name;
const manifest = existsSync(dir + "/package.json") ? JSON.parse(readFileSync(dir + "/package.json", "utf8")) : null;
if (!manifest || version === "" || manifest.version !== version) {
  process.stderr.write("npm error 404 Not Found - GET https://registry.npmjs.org/" + name + " - Not found\n");
  process.exit(1);
}
const bin = dir + "/" + (typeof manifest.bin === "string" ? manifest.bin : Object.values(manifest.bin)[0]);
process.argv = [process.argv[0], bin, ...rest];
await import(pathToFileURL(bin).href);
' "$@"
)");
    }
    // The real Claude Code and Codex CLI of tests/peers/codex, linked into a folder of their
    // own (their siblings there stay off the PATH), and the recording terminal beside them.
    bool place_real_cli() const {
        const fs::path tools = qir::test::source_dir() / "tests" / "peers" / "codex" / "node_modules" / ".bin";
        std::error_code ec;
        fs::create_directories(real_cli_bin(), ec);
        for (const char* name : {"claude", "codex"}) {
            if (!fs::exists(tools / name)) {
                std::cerr << "chat e2e: " << (tools / name) << " is missing (scripts/setup.sh installs tests/peers/codex)\n";
                return false;
            }
            fs::remove(real_cli_bin() / name, ec);
            fs::create_symlink(tools / name, real_cli_bin() / name, ec);
            if (ec) return false;
        }
        qir::test::write_script(real_cli_bin() / "x-terminal-emulator", "printf '%s\\n' \"$*\" >> '" + terminal_log().string() + "'\n");
        return true;
    }
    void use_real_cli(bool on) { m_real_cli = on; }
    fs::path real_cli_bin() const { return m_dir.path() / "real-cli-bin"; }
    fs::path terminal_log() const { return m_dir.path() / "terminal"; }

    // A model list for the saved key, served from a loopback server of its own; its address.
    std::string serve_anthropic_models(const json& models) {
        std::vector<json> infos;
        for (const auto& model : models)
            infos.push_back(qir::test::anthropic_model_info(model.value("id", std::string{}), model.value("display_name", std::string{}),
                                                            model.value("created_at", std::string("2026-02-17T00:00:00Z"))));
        m_anthropic = std::make_unique<qir::test::FakeLlmServer>();
        m_anthropic->serve_anthropic_models(std::move(infos), 1000, ANTHROPIC_KEY);
        return m_anthropic->url("/v1/messages");
    }
    void stop_anthropic_models() { m_anthropic.reset(); }

    std::string vault_item() {
        auto found = qir::test::run_program({"secret-tool", "lookup", "service", "qir-desktop", "account", "vault"}, m_keyring.client_env());
        return found.output;
    }

    // A copy of the program with the owner-check stand-in beside it under the shipped
    // library's name, as the program finds its check next to itself.
    bool place_beside_owner_check() const {
        std::error_code ec;
        fs::create_directories(owner_bin(), ec);
        fs::create_hard_link(m_binary, owner_checked_binary(), ec);
        if (ec) fs::copy_file(m_binary, owner_checked_binary(), fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::copy_file(qir::test::local_auth_testshim(), owner_bin() / "libqir_local_auth.so", fs::copy_options::overwrite_existing, ec);
        // The program's other modules (the desktop's X11 module among them) go beside it too.
        for (const auto& entry : fs::directory_iterator(m_binary.parent_path(), ec)) {
            const std::string name = entry.path().filename().string();
            if (ec || !name.starts_with("lib") || !name.ends_with(".so") || name == "libqir_local_auth.so") continue;
            fs::create_hard_link(entry.path(), owner_bin() / name, ec);
            if (ec) fs::copy_file(entry.path(), owner_bin() / name, fs::copy_options::overwrite_existing, ec);
        }
        // The shipped connector scripts, where the copy finds them beside itself ("../resources").
        const fs::path scripts = m_dir.path() / "resources" / "mcp-servers";
        if (!ec) fs::create_directories(scripts, ec);
        if (!ec)
            fs::copy_file(qir::test::source_dir() / "resources" / "mcp-servers" / "custom-runner.mjs", scripts / "custom-runner.mjs",
                          fs::copy_options::overwrite_existing, ec);
        if (ec) std::cerr << "chat e2e: could not place the owner-check stand-in: " << ec.message() << "\n";
        return !ec;
    }
    fs::path owner_bin() const { return m_dir.path() / "owner-checked"; }
    fs::path owner_checked_binary() const { return owner_bin() / "qir-desktop"; }
    fs::path owner_calls() const { return m_dir.path() / "owner-calls"; }
    fs::path owner_gate() const { return m_dir.path() / "owner-gate"; }
    fs::path owner_answer_file() const { return m_dir.path() / "owner-answer"; }
    // Desktop entries of the given file names in a folder of their own, listed first among
    // the system's data folders from the next start on.
    void write_desktop_entries(const json& names) {
        const fs::path folder = m_dir.path() / "xdg";
        fs::create_directories(folder / "applications");
        for (const auto& name : names) {
            if (!name.is_string()) continue;
            const std::string file = name.get<std::string>();
            if (file.find('/') != std::string::npos || file.empty()) continue;
            qir::test::write_file(folder / "applications" / file, "[Desktop Entry]\nType=Application\nName=" + file + "\nExec=true\n");
        }
        m_data_dirs = folder.string() + ":/usr/local/share:/usr/share";
    }
    void set_owner_answer(const std::string& answer) { m_owner_answer = answer; }

    fs::path nodrix_state() const { return m_dir.path() / "nodrix-state"; }
    // The engine goes where the program said it may be installed by hand (`path`).
    void install_nodrix(const json& body) const {
        fs::path engine = body.value("path", std::string{});
        fs::create_directories(nodrix_state());
        fs::create_directories(engine.parent_path());
        fs::copy_file(qir::test::source_dir() / "tests" / "peers" / "fake_nodrix", engine, fs::copy_options::overwrite_existing);
        fs::permissions(engine, fs::perms::owner_all, fs::perm_options::add);
        qir::test::write_file(nodrix_state() / "version", body.value("version", std::string("nodrix 0.4.1")) + "\n");
        if (body.contains("graph")) qir::test::write_file(nodrix_state() / "graph.json", body["graph"].dump());
    }

    // A fresh sound server each time, so that one stopped by a test can be started again.
    bool start_sound() {
        m_sound.reset();
        m_sound = std::make_unique<qir::test::SoundServer>(m_dir.path() / "sound");
        if (!m_sound->ready()) std::cerr << "chat e2e: the sound server did not start\n";
        return m_sound->ready();
    }
    void stop_sound() {
        if (m_sound) m_sound->stop();
    }

    fs::path claude_script() const { return m_dir.path() / "claude-script.json"; }
    fs::path claude_records() const { return m_dir.path() / "claude-launches"; }
    qir::test::FakeLlmServer& llm() { return m_llm; }
    bool running() const { return m_app != nullptr; }
    pid_t pid() const { return m_app ? m_app->pid() : 0; }

private:
    fs::path m_binary;
    bool m_fresh = false;
    bool m_owner_check = false;
    std::string m_owner_answer = "yes";
    std::string m_data_dirs;
    qir::test::TempDir m_dir;
    qir::test::KeyringSession m_keyring{m_dir.path() / "home"};
    qir::test::FakePlatform m_platform;
    qir::test::FakePlatform::Account m_account;
    qir::test::FakeLlmServer m_llm;
    std::unique_ptr<qir::test::Xvfb> m_xvfb;
    static constexpr std::size_t START_FAILURE_TAIL = 4000;
    std::string m_start_failure;
    std::unique_ptr<qir::test::SoundServer> m_sound;
    std::unique_ptr<qir::test::FakeLlmServer> m_anthropic;
    bool m_real_cli = false;
    std::unique_ptr<qir::test::AppProcess> m_app;
};

json restarted(World& world, bool ok) {
    if (ok) return json{{"url", world.url()}};
    return json{{"error", "qir-desktop did not start again"}, {"output", world.start_failure()}};
}

int run_test(const std::string& test_file, const std::string& url, int control_port, const fs::path& artifacts) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back("QIR_INTERFACE_URL=" + url);
    env_text.push_back("QIR_HARNESS_URL=http://127.0.0.1:" + std::to_string(control_port));
    env_text.push_back("QIR_E2E_ARTIFACTS=" + artifacts.string());
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"node", "--test", "--test-reporter=spec", "--test-concurrency=1", test_file};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        std::cerr << "chat e2e: could not start node\n";
        return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: qir_chat_e2e <test.mjs> <qir-desktop> [artifact folder]\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path artifacts = argc > 3 ? fs::path(argv[3]) : fs::current_path() / "e2e-artifacts";
    fs::create_directories(artifacts);
    const std::string_view mode = argc > 4 ? std::string_view(argv[4]) : std::string_view{};
    World world(argv[2], mode == "fresh", mode == "owner-check");
    if (!world.start()) return 1;

    std::mutex lock;  // one control request at a time: restarts must not overlap
    httplib::Server control;
    auto reply = [](httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); };
    control.Post("/llm/push", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        qir::test::ScriptedReply scripted;
        scripted.status = body.value("status", 200);
        scripted.content_type = body.value("content_type", std::string("text/event-stream"));
        scripted.hold = body.value("hold", false);
        for (const auto& chunk : body.value("chunks", json::array())) scripted.chunks.push_back(chunk.get<std::string>());
        world.llm().push(std::move(scripted));
        reply(res, json{{"ok", true}});
    });
    control.Post("/llm/release", [&](const httplib::Request&, httplib::Response& res) {
        world.llm().release();
        reply(res, json{{"ok", true}});
    });
    control.Get("/llm/requests", [&](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        for (const auto& request : world.llm().requests()) list.push_back(json::parse(request.body, nullptr, false));
        reply(res, list);
    });
    control.Post("/restart", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        auto body = json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("ownerAnswer")) world.set_owner_answer(body.value("ownerAnswer", std::string("yes")));
        world.stop();
        reply(res, restarted(world, world.launch()));
    });
    control.Post("/break-chats", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(lock);
        world.stop();
        std::error_code ignored;
        fs::rename(world.chats(), world.chats().string() + ".kept", ignored);
        fs::create_directories(world.chats());
        reply(res, restarted(world, world.launch()));
    });
    control.Post("/mend-chats", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(lock);
        world.stop();
        std::error_code ignored;
        fs::remove_all(world.chats(), ignored);
        fs::rename(world.chats().string() + ".kept", world.chats(), ignored);
        reply(res, restarted(world, world.launch()));
    });
    control.Get("/world", [&](const httplib::Request&, httplib::Response& res) {
        reply(res, json{{"work", world.work_dir().string()},
                        {"data", world.data_dir().string()},
                        {"email", world.account().email},
                        {"password", world.account().password},
                        {"pid", world.pid()}});
    });
    int stopped_port = 0;
    control.Post("/stop", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(lock);
        stopped_port = world.port();
        world.stop();
        reply(res, json{{"ok", true}});
    });
    control.Post("/start", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(lock);
        if (world.running()) world.stop();
        reply(res, restarted(world, world.launch(stopped_port)));
    });
    control.Post("/llm/address", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        auto body = json::parse(req.body, nullptr, false);
        world.stop();
        world.write_settings(body.is_object() ? body.value("url", world.llm().url("/v1/messages")) : world.llm().url("/v1/messages"), false);
        reply(res, restarted(world, world.launch()));
    });
    control.Post("/workspace", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        auto body = json::parse(req.body, nullptr, false);
        std::string name = body.is_object() ? body.value("name", "Project") : "Project";
        world.stop();
        std::string path = world.register_workspace(name);
        json answer = restarted(world, world.launch());
        answer["path"] = path;
        reply(res, answer);
    });
    control.Post("/display", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(lock);
        if (!world.give_display()) return reply(res, json{{"error", "Xvfb did not start"}});
        world.stop();
        reply(res, restarted(world, world.launch()));
    });
    control.Post("/settings", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        auto body = json::parse(req.body, nullptr, false);
        world.stop();
        if (body.is_object()) world.seed_settings(body);
        reply(res, restarted(world, world.launch()));
    });
    control.Post("/mcp/memory", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(lock);
        world.stop();
        std::string memory_file = world.add_memory_server();
        json answer = restarted(world, world.launch());
        answer["memory_file"] = memory_file;
        reply(res, answer);
    });
    control.Post("/claude/script", [&](const httplib::Request& req, httplib::Response& res) {
        qir::test::write_file(world.claude_script(), req.body);
        reply(res, json{{"ok", true}});
    });
    control.Get("/codex/launches", [&](const httplib::Request&, httplib::Response& res) {
        json prompts = json::array();
        for (int n = 0; fs::exists(world.codex_prompts() / ("prompt-" + std::to_string(n))); ++n)
            prompts.push_back(qir::test::read_file(world.codex_prompts() / ("prompt-" + std::to_string(n))));
        reply(res, prompts);
    });
    control.Get("/claude/launches", [&](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        for (int n = 0; fs::exists(world.claude_records() / ("launch-" + std::to_string(n) + ".json")); ++n) {
            json record = json::parse(qir::test::read_file(world.claude_records() / ("launch-" + std::to_string(n) + ".json")), nullptr, false);
            if (!record.is_object()) break;
            int pid = record.value("pid", 0);
            int alive = pid > 0 ? static_cast<int>(qir::test::processes_in_group(pid).size()) : 0;
            if (record["grandchild"].is_number() && qir::test::process_alive(record["grandchild"])) ++alive;
            record["alive"] = alive;
            list.push_back(record);
        }
        reply(res, list);
    });
    control.Get("/opened", [&](const httplib::Request&, httplib::Response& res) {
        json lines = json::array();
        std::ifstream in(world.opened_log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        reply(res, lines);
    });
    control.Get("/owner-check/calls", [&](const httplib::Request&, httplib::Response& res) {
        json lines = json::array();
        std::ifstream in(world.owner_calls());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        reply(res, lines);
    });
    control.Post("/owner-check/answer", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        qir::test::write_file(world.owner_answer_file(), (body.is_object() ? body.value("answer", std::string("no")) : std::string("no")) + "\n");
        reply(res, json{{"ok", true}});
    });
    control.Post("/desktop-entries", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        auto body = json::parse(req.body, nullptr, false);
        world.stop();
        world.write_desktop_entries(body.is_object() ? body.value("names", json::array()) : json::array());
        reply(res, restarted(world, world.launch()));
    });
    control.Post("/owner-check/gate", [&](const httplib::Request&, httplib::Response& res) {
        qir::test::write_file(world.owner_gate(), "open");
        reply(res, json{{"ok", true}});
    });
    control.Post("/nodrix/install", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        world.install_nodrix(body.is_object() ? body : json::object());
        reply(res, json{{"ok", true}});
    });
    control.Post("/nodrix/hold", [&](const httplib::Request&, httplib::Response& res) {
        fs::create_directories(world.nodrix_state());
        qir::test::write_file(world.nodrix_state() / "hold", "");
        reply(res, json{{"ok", true}});
    });
    control.Post("/nodrix/release", [&](const httplib::Request&, httplib::Response& res) {
        std::error_code ignored;
        fs::remove(world.nodrix_state() / "hold", ignored);
        reply(res, json{{"ok", true}});
    });
    control.Get("/npx-calls", [&](const httplib::Request&, httplib::Response& res) {
        std::error_code ec;
        fs::path log = world.home() / "npx-stand-in.log";
        res.set_content(fs::exists(log, ec) ? qir::test::read_file(log) : std::string{}, "text/plain");
    });
    control.Post("/cli/real", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        auto body = json::parse(req.body, nullptr, false);
        bool on = body.is_object() && body.value("on", false);
        if (on && !world.place_real_cli()) return reply(res, json{{"error", "the real command-line tools are not installed"}});
        // A terminal opens only on a display.
        if (on && !world.give_display()) return reply(res, json{{"error", "Xvfb did not start"}});
        world.use_real_cli(on);
        world.stop();
        reply(res, restarted(world, world.launch()));
    });
    control.Get("/terminal", [&](const httplib::Request&, httplib::Response& res) {
        json lines = json::array();
        std::ifstream in(world.terminal_log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        reply(res, lines);
    });
    control.Post("/anthropic/models", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard guard(lock);
        auto body = json::parse(req.body, nullptr, false);
        std::string address = world.serve_anthropic_models(body.is_array() ? body : json::array());
        int port = world.port();
        world.stop();
        world.seed_settings(json{{"cloud_anthropic_base_url", address}});
        reply(res, restarted(world, world.launch(port)));
    });
    control.Post("/anthropic/stop", [&](const httplib::Request&, httplib::Response& res) {
        world.stop_anthropic_models();
        reply(res, json{{"ok", true}});
    });
    control.Get("/vault", [&](const httplib::Request&, httplib::Response& res) { res.set_content(world.vault_item(), "text/plain"); });
    control.Get("/settings-file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(qir::test::read_file(world.data_dir() / "settings.json"), "application/json");
    });
    control.Post("/platform/reply", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("path")) {
            res.status = 400;
            return reply(res, json{{"error", "path is required"}});
        }
        world.platform().reply(body.value("method", std::string("GET")), body.value("path", std::string{}),
                               qir::test::PlatformReply::json(body.value("status", 200), body.value("body", json::object())),
                               body.value("authenticated", true));
        reply(res, json{{"ok", true}});
    });
    control.Get("/platform/requests", [&](const httplib::Request& req, httplib::Response& res) {
        json list = json::array();
        for (const auto& request : world.platform().requests_to(req.get_param_value("method"), req.get_param_value("path"))) {
            // A GET has no body, and a body that is not JSON is shown as it came.
            json body = json::parse(request.body, nullptr, false);
            if (body.is_discarded()) body = request.body.empty() ? json(nullptr) : json(request.body);
            list.push_back(json{{"body", body}, {"authorization", request.header("Authorization")}});
        }
        reply(res, list);
    });
    control.Post("/sound/start", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard guard(lock);
        world.stop();
        if (!world.start_sound()) {
            world.launch();
            reply(res, json{{"error", "the sound server did not start"}});
            return;
        }
        reply(res, restarted(world, world.launch()));
    });
    control.Post("/sound/stop", [&](const httplib::Request&, httplib::Response& res) {
        world.stop_sound();
        reply(res, json{{"ok", true}});
    });
    control.Get("/chats-file", [&](const httplib::Request&, httplib::Response& res) {
        reply(res, json{{"exists", fs::exists(world.chats())}, {"folder", fs::is_directory(world.chats())}});
    });
    int port = control.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { control.listen_after_bind(); });

    int status = run_test(argv[1], world.url(), port, artifacts);

    control.stop();
    serving.join();
    if (!world.running()) {
        std::cerr << "chat e2e: qir-desktop was not running at the end\n";
        status = status == 0 ? 1 : status;
    }
    world.stop();
    return status;
}
