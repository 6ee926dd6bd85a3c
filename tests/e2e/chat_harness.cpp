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
//   GET  /world        {work, data, email, password}: the granted work folder, the data
//                      folder and the account the fake service signs in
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
//   POST /sound/start  starts a private sound server (tests/support/sound_server) and restarts
//                      the program as its client; answers {url}
//   POST /sound/stop   stops that sound server; the program keeps its address
// In "owner-check" mode the program runs as a copy beside the test stand-in of the device-
// owner check (native/local_auth_test_shim), which answers as told:
//   POST /restart      {ownerAnswer?: yes | no | cancel | delay} also sets its next answers
//   GET  /owner-check/calls  one line per owner prompt ("<timeout>\t<reason>")
//   POST /owner-check/gate   lets a "delay" prompt answer yes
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
#include "support/run_program.hpp"
#include "support/sound_server.hpp"
#include "support/temp_dir.hpp"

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
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + m_keyring.bus_address(),
                                     "PATH=" + claude_bin().string() + ":/usr/local/bin:/usr/bin:/bin",
                                     "FAKE_CLAUDE_SCRIPT=" + claude_script().string(),
                                     "FAKE_CLAUDE_RECORD=" + claude_records().string(),
                                     "FAKE_NODRIX_STATE=" + nodrix_state().string(),
                                     "QIR_TEST_OPENED=" + opened_log().string()};
        if (m_owner_check) {
            env.push_back("QIR_TEST_LOCAL_AUTH_ANSWER=" + m_owner_answer);
            env.push_back("QIR_TEST_LOCAL_AUTH_AVAILABLE=yes");
            env.push_back("QIR_TEST_LOCAL_AUTH_CALLS=" + owner_calls().string());
            env.push_back("QIR_TEST_LOCAL_AUTH_GATE=" + owner_gate().string());
        }
        if (m_sound) env.push_back(m_sound->client_env());
        m_app = std::make_unique<qir::test::AppProcess>(
            home(), args, display, qir::test::Launch{.binary = m_owner_check ? owner_checked_binary() : m_binary, .env = std::move(env)});
        if (!m_app->wait_ready()) {
            std::cerr << "chat e2e: qir-desktop did not start:\n" << m_app->output() << "\n";
            return false;
        }
        return true;
    }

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

    const qir::test::FakePlatform::Account& account() const { return m_account; }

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

    // A copy of the program with the owner-check stand-in beside it under the shipped
    // library's name, as the program finds its check next to itself.
    bool place_beside_owner_check() const {
        std::error_code ec;
        fs::create_directories(owner_bin(), ec);
        fs::create_hard_link(m_binary, owner_checked_binary(), ec);
        if (ec) fs::copy_file(m_binary, owner_checked_binary(), fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::copy_file(qir::test::local_auth_testshim(), owner_bin() / "libqir_local_auth.so", fs::copy_options::overwrite_existing, ec);
        if (ec) std::cerr << "chat e2e: could not place the owner-check stand-in: " << ec.message() << "\n";
        return !ec;
    }
    fs::path owner_bin() const { return m_dir.path() / "owner-checked"; }
    fs::path owner_checked_binary() const { return owner_bin() / "qir-desktop"; }
    fs::path owner_calls() const { return m_dir.path() / "owner-calls"; }
    fs::path owner_gate() const { return m_dir.path() / "owner-gate"; }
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

private:
    fs::path m_binary;
    bool m_fresh = false;
    bool m_owner_check = false;
    std::string m_owner_answer = "yes";
    qir::test::TempDir m_dir;
    qir::test::KeyringSession m_keyring{m_dir.path() / "home"};
    qir::test::FakePlatform m_platform;
    qir::test::FakePlatform::Account m_account;
    qir::test::FakeLlmServer m_llm;
    std::unique_ptr<qir::test::SoundServer> m_sound;
    std::unique_ptr<qir::test::AppProcess> m_app;
};

json restarted(World& world, bool ok) { return ok ? json{{"url", world.url()}} : json{{"error", "qir-desktop did not start again"}}; }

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
                        {"password", world.account().password}});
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
